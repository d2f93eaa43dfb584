// Stand-in for the Host bundle's queue worker.
//
// What the desktop program relies on: the worker reads one JSON secrets line from its
// standard input (the pipe is closed after it), runs until it is told to stop (SIGTERM)
// and keeps the heartbeat file named by ORVIK_WORKER_HEARTBEAT_FILE fresh while it runs.
//
// Test behaviour is chosen through ORVIK_STANDIN_WORKER_MODE, a comma-separated list of:
//   run              run until SIGTERM, then exit 0 (the default)
//   exit=N           exit with code N once the secrets were read
//   exit-after=MS    run for MS milliseconds, then exit (with the code of exit=N, else 0)
//   ignore-sigterm   ignore SIGTERM
// ORVIK_STANDIN_WORKER_DUMP names a file that receives, as JSON, what the last run was
// given: its standard input, arguments, working directory, environment and whether the
// preload module ran. ORVIK_STANDIN_WORKER_RUNS names a file to which every run appends
// one line with its process id, once its secrets were read.
'use strict';

const fs = require('node:fs');
const { dumpProcess, handleSigterm, parseModes, readAll, writeWhole } = require('../../../../../../lib/standin.cjs');

const modes = parseModes(process.env.ORVIK_STANDIN_WORKER_MODE);
handleSigterm(modes, 'worker');

function beat() {
  const file = process.env.ORVIK_WORKER_HEARTBEAT_FILE;
  if (file) writeWhole(file, `${new Date().toISOString()} ${process.pid}\n`);
}

async function main() {
  const stdin = await readAll();
  try {
    JSON.parse(stdin.split('\n')[0]);
  } catch {
    console.error('worker stand-in: the secrets line is not JSON');
    process.exit(2);
  }
  dumpProcess('ORVIK_STANDIN_WORKER_DUMP', {
    stdin,
    execArgv: process.execArgv,
    preloaded: globalThis.__orvikPreloaded === true,
  });
  if (process.env.ORVIK_STANDIN_WORKER_RUNS) fs.appendFileSync(process.env.ORVIK_STANDIN_WORKER_RUNS, `${process.pid}\n`);
  console.log(`worker stand-in pid ${process.pid} started`);

  const code = modes.has('exit') ? Number(modes.get('exit')) : 0;
  if (modes.has('exit') && !modes.has('exit-after')) process.exit(code);
  beat();
  setInterval(beat, 1000);
  if (modes.has('exit-after')) setTimeout(() => process.exit(code), Number(modes.get('exit-after')));
}

main();
