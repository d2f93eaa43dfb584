// Entry point of the Qorlan stand-in: the desktop program runs `node qorlan-entry.cjs` with
// the interface directory as its working directory. The server itself lives in server.js.
'use strict';

require('./server.js');
