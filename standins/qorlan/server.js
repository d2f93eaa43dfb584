// Stand-in for the Qorlan server: the web server that serves the program's interface.
//
// What the desktop program relies on: the server answers HTTP on HOSTNAME:PORT. It also
// receives ORVIK_SUPERVISOR_URL and ORVIK_SUPERVISOR_TOKEN, the address and bearer token of
// the program's control server; the page's project actions go through this server, which
// adds the token, so the token never reaches the page.
//
// Test behaviour is chosen through ORVIK_STANDIN_QORLAN_MODE, a comma-separated list of:
//   http-500         answer every request with 500 Internal Server Error
//   never-listen     keep running without ever listening
//   listen-after=MS  start listening only after MS milliseconds
//   non-http         accept connections and answer with a line that is not HTTP
//   ignore-sigterm   ignore SIGTERM
//   one-address      listen only on the first address HOSTNAME resolves to (as a server
//                    given a host name to listen on does), not on every one
// ORVIK_STANDIN_QORLAN_DUMP names a file that receives, as JSON, the process's arguments,
// working directory and environment (written whole, before the server listens).
//
// The page opens a page of a running project's Host under /host/<id>/<path>: this server
// passes the request to the control server's /forward_http/<id>/<path> with the token.
//
// ORVIK_STANDIN_QORLAN_DRIVE, when set to a secret, opens a channel through which end-to-end
// tests act as the page: POST /__drive/run with "Authorization: Bearer <secret>" and the body
// {"script": "<body of an async function>"} hands the script to the page, which runs it in
// the program's window and sends back {"ok": <value>} or {"err": "<text>"}; that is the
// answer. The page fetches work from /__drive/next and answers to /__drive/answer. Without
// the variable these paths answer 404 and the page does not poll.
'use strict';

const dns = require('node:dns');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { dumpProcess, handleSigterm, parseModes } = require('../lib/standin.cjs');

const modes = parseModes(process.env.ORVIK_STANDIN_QORLAN_MODE);
const port = Number(process.env.PORT || '3000');
const hostname = process.env.HOSTNAME || 'localhost';
const supervisorUrl = (process.env.ORVIK_SUPERVISOR_URL || '').replace(/\/+$/, '');
const supervisorToken = process.env.ORVIK_SUPERVISOR_TOKEN || '';

handleSigterm(modes, 'qorlan');

// --- The control server, reached from this process with the bearer token --------------

async function callSupervisor(method, route, body) {
  if (!supervisorUrl) throw new Error('no control server address');
  const init = {
    method,
    headers: { authorization: `Bearer ${supervisorToken}` },
    signal: AbortSignal.timeout(120000),
  };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(`${supervisorUrl}${route}`, init);
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : {};
  } catch {
    json = { error: text };
  }
  return { status: res.status, json };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (b) => {
      size += b.length;
      if (size > 64 * 1024) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      parts.push(b);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function randomHex(bytes) {
  return require('node:crypto').randomBytes(bytes).toString('hex');
}

function slugify(name) {
  const s = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return s || 'project';
}

const idPattern = /^[A-Za-z0-9_-]{1,128}$/;

// Page actions: /api/<action>[/<id>] → control-server route.
async function api(req, res, action, id) {
  if (id !== undefined && !idPattern.test(id)) return sendJson(res, 400, { error: 'invalid project id' });
  let body;
  if (req.method === 'POST') {
    const text = await readBody(req);
    try {
      body = text ? JSON.parse(text) : {};
    } catch {
      return sendJson(res, 400, { error: 'body is not JSON' });
    }
  }
  let call;
  switch (`${req.method} ${action}`) {
    case 'GET list':
      call = ['GET', '/list_projects'];
      break;
    case 'GET stats':
      call = ['GET', '/stats'];
      break;
    case 'GET machine':
      call = ['GET', '/machine'];
      break;
    case 'POST create': {
      const name = String(body.name || '').trim();
      if (!name) return sendJson(res, 400, { error: 'a project needs a name' });
      call = ['POST', '/create_project', {
        project_id: randomHex(16),
        name,
        slug: slugify(name),
        zelk_secret_key: randomHex(32),
      }];
      break;
    }
    case 'POST rename':
      call = ['POST', `/rename_project/${id}`, { name: String(body.name || '') }];
      break;
    case 'POST start':
      call = ['POST', `/start_project/${id}`];
      break;
    case 'POST stop':
      call = ['POST', `/stop_project/${id}`];
      break;
    case 'POST delete':
      call = ['POST', `/delete_project/${id}`];
      break;
    default:
      return sendJson(res, 404, { error: 'no such action' });
  }
  try {
    const r = await callSupervisor(...call);
    sendJson(res, r.status, r.json);
  } catch (e) {
    sendJson(res, 503, { error: 'The program\'s control server is not available.', unavailable: true, detail: String(e.message || e) });
  }
}

// The request names this server (no other host name resolving here), and a browser that
// sends an Origin sends ours; a POST must carry JSON, which a foreign page cannot send
// without asking first.
function sameOrigin(req) {
  const own = [`localhost:${port}`, `127.0.0.1:${port}`, `[::1]:${port}`];
  if (!own.includes(String(req.headers.host || '').toLowerCase())) return false;
  const origin = req.headers.origin;
  if (origin !== undefined && !own.some((h) => origin.toLowerCase() === `http://${h}`)) return false;
  if (req.method === 'POST' && !/^application\/json\b/i.test(String(req.headers['content-type'] || ''))) return false;
  return true;
}

// --- Pages of a project's Host, through the control server ------------------------------

function hostPage(req, res, id, rest) {
  if (!idPattern.test(id)) return sendJson(res, 400, { error: 'invalid project id' });
  if (!supervisorUrl) return sendJson(res, 503, { error: 'no control server address', unavailable: true });
  const headers = { ...req.headers, authorization: `Bearer ${supervisorToken}` };
  delete headers.host;
  delete headers.cookie;
  const out = http.request(`${supervisorUrl}/forward_http/${id}${rest}`, { method: req.method, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  out.on('error', (e) => {
    if (!res.headersSent) sendJson(res, 503, { error: 'The program\'s control server is not available.', unavailable: true, detail: e.message });
    else res.destroy();
  });
  req.pipe(out);
}

// --- The test drive channel ------------------------------------------------------------

const driveSecret = process.env.ORVIK_STANDIN_QORLAN_DRIVE || '';
const drive = { next: 1, queue: [], waiting: [], running: new Map() };

function offerWork() {
  while (drive.queue.length > 0 && drive.waiting.length > 0) {
    const job = drive.queue.shift();
    const res = drive.waiting.shift();
    sendJson(res, 200, { id: job.id, script: job.script });
  }
}

function secretMatches(req) {
  const given = Buffer.from(String(req.headers.authorization || ''));
  const want = Buffer.from(`Bearer ${driveSecret}`);
  return given.length === want.length && require('node:crypto').timingSafeEqual(given, want);
}

async function driveRoute(req, res, name) {
  if (name === 'run' && req.method === 'POST') {
    if (!secretMatches(req)) return sendJson(res, 401, { error: 'unauthorized' });
    const { script } = JSON.parse(await readBody(req));
    const job = { id: drive.next++, script: String(script), res };
    drive.running.set(job.id, job);
    res.on('close', () => drive.running.delete(job.id));
    drive.queue.push(job);
    return offerWork();
  }
  if (!sameOrigin(req)) return sendJson(res, 403, { error: 'forbidden' });
  if (name === 'next' && req.method === 'GET') {
    drive.waiting.push(res);
    const timer = setTimeout(() => {
      const i = drive.waiting.indexOf(res);
      if (i >= 0) drive.waiting.splice(i, 1);
      res.writeHead(204);
      res.end();
    }, 20000);
    res.on('close', () => {
      clearTimeout(timer);
      const i = drive.waiting.indexOf(res);
      if (i >= 0) drive.waiting.splice(i, 1);
    });
    return offerWork();
  }
  if (name === 'answer' && req.method === 'POST') {
    const answer = JSON.parse(await readBody(req));
    const job = drive.running.get(answer.id);
    if (job) {
      drive.running.delete(answer.id);
      sendJson(job.res, 200, 'err' in answer ? { err: String(answer.err) } : { ok: answer.ok === undefined ? null : answer.ok });
    }
    return sendJson(res, 200, {});
  }
  return sendJson(res, 404, { error: 'no such action' });
}

const page = fs.readFileSync(path.join(__dirname, 'index.html'));

async function handle(req, res) {
  if (modes.has('http-500')) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end('internal error (test mode)\n');
    return;
  }
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': page.length });
    res.end(page);
    return;
  }
  const drove = /^\/__drive\/([a-z]+)$/.exec(url.pathname);
  if (drove && driveSecret) return driveRoute(req, res, drove[1]);
  const host = /^\/host\/([^/?]+)(\/.*)?$/.exec(req.url);
  if (host) {
    if (!sameOrigin(req)) return sendJson(res, 403, { error: 'forbidden' });
    return hostPage(req, res, decodeURIComponent(host[1]), host[2] || '/');
  }
  const m = /^\/api\/([a-z]+)(?:\/([^/]*))?$/.exec(url.pathname);
  if (m) {
    // The actions act with the program's token: only this server's own page may use them.
    if (!sameOrigin(req)) return sendJson(res, 403, { error: 'forbidden' });
    await api(req, res, m[1], m[2] === undefined ? undefined : decodeURIComponent(m[2]));
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found\n');
}

function makeServer() {
  if (modes.has('non-http')) {
    return net.createServer((sock) => {
      sock.on('error', () => {});
      sock.end('SSH-2.0-not-http\r\n');
    });
  }
  return http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) sendJson(res, 500, { error: String(e.message || e) });
      else res.destroy();
    });
  });
}

// Listen on every address the host name resolves to, so a client that resolves it to
// either loopback family finds the server.
function listen() {
  dns.lookup(hostname, { all: true }, (err, addrs) => {
    if (err || addrs.length === 0) addrs = [{ address: '127.0.0.1' }];
    if (modes.has('one-address')) addrs = addrs.slice(0, 1);
    let bound = 0;
    for (const a of addrs) {
      const server = makeServer();
      server.on('error', (e) => {
        console.error(`qorlan stand-in cannot listen on ${a.address}:${port}: ${e.message}`);
        if (++bound === addrs.length) process.exit(1);
      });
      server.listen(port, a.address, () => {
        console.log(`qorlan stand-in listening on ${a.address}:${port}`);
      });
    }
  });
}

dumpProcess('ORVIK_STANDIN_QORLAN_DUMP');
if (modes.has('never-listen')) {
  console.log('qorlan stand-in never listening (test mode)');
  setInterval(() => {}, 60 * 60 * 1000);
} else if (modes.has('listen-after')) {
  setTimeout(listen, Number(modes.get('listen-after')));
} else {
  listen();
}
