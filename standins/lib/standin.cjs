// Pieces shared by the Node.js stand-ins: test modes read from the environment, the SIGTERM
// behaviour, reading a stream to its end, and files written whole.
//
// The build links the stand-ins into the resource directory; Node resolves a module's real
// path, so a stand-in requires this file relative to its place in the source tree.
'use strict';

const fs = require('node:fs');

// A comma-separated list of modes ("name" or "name=value") as a Map from name to value; a
// name without a value maps to true. Empty items are skipped.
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

// On SIGTERM: exit 0, or only say so when the modes hold "ignore-sigterm". `name` starts
// the lines written to standard output; with `announce` false the stop is silent.
function handleSigterm(modes, name, { announce = true } = {}) {
  if (modes.has('ignore-sigterm')) {
    process.on('SIGTERM', () => console.log(`${name} stand-in ignoring SIGTERM`));
    return;
  }
  process.on('SIGTERM', () => {
    if (announce) console.log(`${name} stand-in stopping on SIGTERM`);
    process.exit(0);
  });
}

// Everything a readable stream (standard input unless named) gives up to its end, as UTF-8.
function readAll(stream = process.stdin) {
  return new Promise((resolve, reject) => {
    const parts = [];
    stream.on('data', (b) => parts.push(b));
    stream.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    stream.on('error', reject);
  });
}

// Replaces `file` with `text` as a whole: a reader sees the old content or the new, never a
// part. A new file is readable by its owner only (`mode`).
function writeWhole(file, text, mode = 0o600) {
  const tmp = `${file}.tmp.${process.pid}`;
  fs.writeFileSync(tmp, text, { mode });
  fs.renameSync(tmp, file);
}

// When the environment variable `variable` names a file, writes to it, as JSON and whole,
// what this process was given: process id, arguments, working directory and environment,
// plus the members of `extra`.
function dumpProcess(variable, extra = {}) {
  const file = process.env[variable];
  if (!file) return;
  const record = { pid: process.pid, argv: process.argv.slice(1), cwd: process.cwd(), env: process.env, ...extra };
  writeWhole(file, JSON.stringify(record, null, 2));
}

module.exports = { parseModes, handleSigterm, readAll, writeWhole, dumpProcess };
