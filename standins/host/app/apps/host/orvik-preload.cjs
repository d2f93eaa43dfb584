// Stand-in for the preload module that the Host and its queue worker load with --require.
// It only marks that it ran, so tests can tell that the module was loaded first.
'use strict';

globalThis.__orvikPreloaded = true;
