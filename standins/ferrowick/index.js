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

const fs = require('node:fs');

function parseModes(text) {
  const modes = new Map();
  for (const item of (text || '').split(',')) {
    const t = item.trim();
    if (!t) continue;
    const eq = t.indexOf('=');
    if (eq < 0) modes.set(t, true);
    else modes.set(t.slice(0, eq), t.slice(eq + 1));
  }
  return modes;
}

const modes = parseModes(process.env.ORVIK_STANDIN_FERROWICK_MODE);

if (modes.has('ignore-sigterm')) {
  process.on('SIGTERM', () => console.log('ferrowick stand-in ignoring SIGTERM'));
} else {
  process.on('SIGTERM', () => {
    console.log('ferrowick stand-in stopping on SIGTERM');
    process.exit(0);
  });
}

function dump(stdin) {
  const file = process.env.ORVIK_STANDIN_FERROWICK_DUMP;
  if (!file) return;
  const record = {
    pid: process.pid,
    stdin,
    argv: process.argv.slice(1),
    cwd: process.cwd(),
    env: process.env,
  };
  const tmp = `${file}.tmp.${process.pid}`;
  fs.writeFileSync(tmp, JSON.stringify(record, null, 2));
  fs.renameSync(tmp, file);
}

const parts = [];
process.stdin.on('data', (b) => parts.push(b));
process.stdin.on('error', () => {});
process.stdin.on('end', () => {
  const stdin = Buffer.concat(parts).toString('utf8');
  dump(stdin);
  if (modes.has('exit')) {
    process.exit(Number(modes.get('exit')));
  }
  console.log('ferrowick stand-in running');
  setInterval(() => {}, 60 * 60 * 1000);
});
