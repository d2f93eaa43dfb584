// Stand-in for the Host application's server.
//
// What the desktop program relies on: the server reads one JSON secrets line from its
// standard input (the pipe is closed after it), listens on HOSTNAME:PORT and answers
// GET /api/zelk/status with a 2xx status line once it is ready.
//
// Test behaviour is chosen through ORVIK_STANDIN_HOST_MODE, a comma-separated list of:
//   ready            answer the status route with 200 (the default)
//   never-ready      answer the status route with 503, always
//   ready-after=N    answer the first N status requests with 503, then 200
//   status=NNN       answer the status route with this status code
//   short=N          write only the first N bytes of a 200 answer, then close
//   split=N          write the first N bytes, pause (10 s), then the rest
//   silent           accept connections and never answer
//   no-listen        read the secrets and never listen
//   exit=N           exit with code N at once, before reading anything
//   ignore-sigterm   ignore SIGTERM
// POST /api/zelk/operator/bootstrap is answered as operator.cjs describes.
// ORVIK_STANDIN_HOST_DUMP names a file that receives, as JSON, what the process was
// given: its standard input, arguments, working directory, environment and whether the
// preload module ran.
'use strict';

const http = require('node:http');
const path = require('node:path');
const { dumpProcess, handleSigterm, parseModes, readAll } = require('../../../../lib/standin.cjs');
// The routes the control server's forwarding is tested against (forward.cjs).
const forwardRoutes = require('./forward.cjs');
// The operator bootstrap route (operator.cjs).
const operatorRoutes = require('./operator.cjs');

const modes = parseModes(process.env.ORVIK_STANDIN_HOST_MODE);

if (modes.has('exit')) {
  console.log(`host stand-in exiting with ${modes.get('exit')}`);
  process.exit(Number(modes.get('exit')));
}
handleSigterm(modes, 'host');

const OK = 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{"ok":true}';

function statusAnswer(req, res, state) {
  state.probes += 1;
  if (modes.has('silent')) return;
  if (modes.has('short')) {
    req.socket.end(OK.slice(0, Number(modes.get('short'))));
    return;
  }
  if (modes.has('split')) {
    const n = Number(modes.get('split'));
    req.socket.write(OK.slice(0, n));
    // Long enough that a probe which read only once has long gone, however loaded the machine.
    setTimeout(() => req.socket.end(OK.slice(n)), 10000).unref();
    return;
  }
  let code = 200;
  if (modes.has('never-ready')) code = 503;
  else if (modes.has('ready-after') && state.probes <= Number(modes.get('ready-after'))) code = 503;
  else if (modes.has('status')) code = Number(modes.get('status'));
  const body = code === 204 ? '' : JSON.stringify({ ok: code < 300, probes: state.probes });
  res.writeHead(code, { 'Content-Type': 'application/json', Connection: 'close' });
  res.end(body);
}

async function main() {
  const stdin = await readAll();
  const line = stdin.split('\n')[0];
  let secrets = {};
  try {
    secrets = JSON.parse(line);
  } catch {
    console.error('host stand-in: the secrets line is not JSON');
    process.exit(2);
  }
  dumpProcess('ORVIK_STANDIN_HOST_DUMP', {
    stdin,
    execArgv: process.execArgv,
    preloaded: globalThis.__orvikPreloaded === true,
  });
  for (const [k, v] of Object.entries(secrets)) process.env[k] = String(v);
  console.log(`host stand-in pid ${process.pid} got ${Object.keys(secrets).length} secrets in ${path.basename(process.cwd())}`);
  if (modes.has('no-listen')) {
    setInterval(() => {}, 1 << 30);
    return;
  }

  const state = { probes: 0 };
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/api/zelk/status') {
      statusAnswer(req, res, state);
      return;
    }
    if (operatorRoutes.handle(req, res)) return;
    if (forwardRoutes.handle(req, res)) return;
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: 'not found' }));
  });
  const host = process.env.HOSTNAME || '127.0.0.1';
  const port = Number(process.env.PORT);
  server.listen(port, host, () => console.log(`host stand-in listening on ${host}:${port}`));
  server.on('error', (e) => {
    console.error(`host stand-in: ${e.message}`);
    process.exit(1);
  });
}

main();
