// Stand-in for the cloud coordinator's pairing endpoint, POST /api/pair/redeem.
//
// Listens on 127.0.0.1 at a free port and prints "listening <port>" as its first line on
// standard output. The answer is chosen by the `code` member of the request body, so one
// server serves a whole table of cases:
//   ok              200 {"machine_id":"m-<n>","device_key":"dk-<n>"}
//   ok-extra        201 with the two members and extra ones
//   no-device-key   200 {"machine_id":"m-1"}
//   refused         403 {"error":"code expired"}
//   refused-empty   400 {"error":""}
//   refused-null    400 {"error":null}
//   refused-number  409 42
//   refused-other   422 {"message":"no error member"}
//   empty-2xx       200 with an empty body
//   null-2xx        200 null
//   number-2xx      200 7
//   server-error    500 with an empty body
//   html-404        404 with an HTML page
//   odd-status      599 with an empty body
//   redirect        307 to /api/pair/redeem-elsewhere, which would answer like "ok"
//   stall           200 whose body never ends
//   stall-head      accepts the request and never answers
//   huge            200 with a body of 4 MiB
// Any other code: 404 {"error":"unknown code"}.
// Every request is kept; GET /__requests answers them as a JSON array of
// {method, path, headers, body}.
'use strict';

const http = require('node:http');

const requests = [];
let counter = 0;

function send(res, status, body, type = 'application/json') {
  const buf = Buffer.from(body, 'utf8');
  res.writeHead(status, { 'content-type': type, 'content-length': buf.length });
  res.end(buf);
}

function answer(code, res) {
  switch (code) {
    case 'ok':
      counter += 1;
      return send(res, 200, JSON.stringify({ machine_id: `m-${counter}`, device_key: `dk-${counter}` }));
    case 'ok-extra':
      return send(res, 201, JSON.stringify({ extra: [1, 2], device_key: 'dk-extra', machine_id: 'm-extra', more: { a: null } }));
    case 'no-device-key':
      return send(res, 200, JSON.stringify({ machine_id: 'm-1' }));
    case 'refused':
      return send(res, 403, JSON.stringify({ error: 'code expired' }));
    case 'refused-empty':
      return send(res, 400, JSON.stringify({ error: '' }));
    case 'refused-null':
      return send(res, 400, JSON.stringify({ error: null }));
    case 'refused-number':
      return send(res, 409, '42');
    case 'refused-other':
      return send(res, 422, JSON.stringify({ message: 'no error member' }));
    case 'empty-2xx':
      return send(res, 200, '');
    case 'null-2xx':
      return send(res, 200, 'null');
    case 'number-2xx':
      return send(res, 200, '7');
    case 'server-error':
      return send(res, 500, '');
    case 'html-404':
      return send(res, 404, '<!doctype html><html><body><h1>Not Found</h1></body></html>', 'text/html');
    case 'odd-status':
      return send(res, 599, '');
    case 'redirect':
      res.writeHead(307, { location: '/api/pair/redeem-elsewhere', 'content-length': 0 });
      return res.end();
    case 'stall':
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': 1000 });
      res.write('{"machine_id":"m-stall",');
      return undefined;  // never finished
    case 'stall-head':
      return undefined;  // no answer at all
    case 'huge':
      return send(res, 200, JSON.stringify({ machine_id: 'm-huge', device_key: 'dk-huge', pad: 'x'.repeat(4 * 1024 * 1024) }));
    default:
      return send(res, 404, JSON.stringify({ error: 'unknown code' }));
  }
}

const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (b) => parts.push(b));
  req.on('end', () => {
    const body = Buffer.concat(parts).toString('utf8');
    if (req.method === 'GET' && req.url === '/__requests') {
      return send(res, 200, JSON.stringify(requests));
    }
    requests.push({ method: req.method, path: req.url, headers: req.headers, body });
    if (req.url === '/api/pair/redeem-elsewhere') {
      return send(res, 200, JSON.stringify({ machine_id: 'm-redirected', device_key: 'dk-redirected' }));
    }
    if (req.method !== 'POST' || req.url !== '/api/pair/redeem') {
      return send(res, 404, JSON.stringify({ error: 'not found' }));
    }
    let code = '';
    try {
      code = String(JSON.parse(body).code);
    } catch {
      return send(res, 400, JSON.stringify({ error: 'body is not JSON' }));
    }
    return answer(code, res);
  });
});

process.on('SIGTERM', () => process.exit(0));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
