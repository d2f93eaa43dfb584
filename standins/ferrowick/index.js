// Stand-in for the Ferrowick agent.
//
// What the desktop program relies on: the agent receives one JSON line holding the control
// server's token on its standard input (then end of input), reads LUMDAR_URL,
// MACHINE_CONFIG_PATH and SUPERVISOR_URL from its environment, and keeps running while it
// works. This stand-in does no work: it records what it was given and stays up.
//
// Test behaviour is chosen through ORVIK_STANDIN_FERROWICK_MODE, a comma-separated list of:
//   stay             keep running until signalled (the default)
//   exit=N           exit with code N as soon as the standard input has ended
//   ignore-sigterm   ignore SIGTERM
// ORVIK_STANDIN_FERROWICK_DUMP names a file that receives, as JSON, what the process was
// given: its standard input (everything up to end of input), arguments, working directory
// and environment. The file is written whole (temporary file, then rename) once the
// standard input has ended and the signal handlers are in place.
'use strict';

const { dumpProcess, handleSigterm, parseModes, readAll } = require('../lib/standin.cjs');

const modes = parseModes(process.env.ORVIK_STANDIN_FERROWICK_MODE);
handleSigterm(modes, 'ferrowick');

// An error on the standard input is ignored.
readAll().then((stdin) => {
  dumpProcess('ORVIK_STANDIN_FERROWICK_DUMP', { stdin });
  if (modes.has('exit')) {
    process.exit(Number(modes.get('exit')));
  }
  console.log('ferrowick stand-in running');
  setInterval(() => {}, 60 * 60 * 1000);
}, () => {});
