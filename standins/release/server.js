// Stand-in for the update service and its release server: the update manifest and the
// release archives, with scripted behaviour for tests.
//
// Listens on 127.0.0.1 at a free port (or the port in RELEASE_PORT) and prints
// "listening <port>" as its first line on standard output. Archives are the files of the
// folder given as the first argument (or RELEASE_DIR), served at /files/<name>.
//
// The manifest, GET /api/desktop/manifest (any query):
//   POST /__manifest {status, body, headers, stall, delay_ms, endless, redirect}  sets the
//   answer: `body` is sent as it stands when it is a string and as JSON otherwise; `stall`
//   true accepts the request and never answers; `delay_ms` waits this long before answering;
//   `endless` true sends a body without a length that never ends; `redirect` answers 302
//   with this Location, and GET /api/desktop/moved answers as the manifest would without
//   it. The default answer is 204.
//
// Archives, GET or HEAD /files/<name>: each request takes the next step of the script, or
// the default step {} once the script is used up. POST /__script [step, ...] replaces the
// script (and forgets the requests served); POST /__default step replaces the default.
// A step's members, all optional:
//   status        an answer without the file: this status and an empty body
//   range         "honour" (default): a Range "bytes=N-" gives 206 with Content-Range
//                 "bytes N-(size-1)/size" (416 with "bytes */size" when N >= size);
//                 "ignore": always 200 with the whole file
//   content_range the Content-Range value to send in place of the computed one (null: none);
//                 with `from` the body starts at that byte
//   force_status  the status to send with the body (e.g. 206 without a Range request)
//   from          the first byte of the body, in place of the Range start
//   extra         bytes appended after the body (the announced length includes them)
//   no_length     send no Content-Length (the body ends when the connection closes)
//   length        the Content-Length value to send in place of the computed one
//   cut_after     send this many body bytes, then reset the connection
//   stall_after   send this many body bytes, then send nothing more (connection kept)
//   stall_head    accept the request and never answer
//   delay_head_ms wait this long before the answer head
//   pace          {bytes, every_ms}: send at most `bytes` each `every_ms` milliseconds
//   redirect      answer 302 with this Location (relative or absolute)
//   head_length   for HEAD: the Content-Length value to send as it stands (null: none)
//
// GET /__requests answers the requests received (method, path, headers) as a JSON array;
// GET /__served answers, for each archive request, the body bytes written and how it ended.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const dir = process.argv[2] || process.env.RELEASE_DIR || process.cwd();
const requests = [];
const served = [];
let script = [];
let defaultStep = {};
let manifest = { status: 204 };

function sendJson(res, status, value) {
  const buf = Buffer.from(JSON.stringify(value), 'utf8');
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': buf.length });
  res.end(buf);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (b) => parts.push(b));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function answerManifest(res, moved) {
  if (manifest.stall) return;
  if (manifest.redirect && !moved) {
    res.writeHead(302, { location: manifest.redirect, 'content-length': 0 });
    return res.end();
  }
  if (manifest.endless) {
    res.writeHead(200, { 'content-type': 'application/json' });
    const piece = Buffer.alloc(65536, 0x20);
    const more = () => { while (res.write(piece)) {} res.once('drain', more); };
    res.write('[');
    more();
    res.on('close', () => res.destroy());
    return;
  }
  if (manifest.delay_ms) {
    const answer = Object.assign({}, manifest, { delay_ms: 0 });
    return setTimeout(() => answerWith(answer, res), manifest.delay_ms);
  }
  return answerWith(manifest, res);
}

function answerWith(answer, res) {
  const headers = Object.assign({}, answer.headers || {});
  const status = answer.status || 200;
  if (status === 204) {
    res.writeHead(204, headers);
    return res.end();
  }
  let text = '';
  if (typeof answer.body === 'string') text = answer.body;
  else if (answer.body !== undefined) text = JSON.stringify(answer.body);
  const buf = Buffer.from(text, 'utf8');
  headers['content-type'] = headers['content-type'] || 'application/json';
  headers['content-length'] = buf.length;
  res.writeHead(status, headers);
  res.end(buf);
}

// Writes bytes [start, end) of the file to the response, as the step says, and records how
// the body ended.
function streamBody(req, res, file, start, end, step, record) {
  const extra = Buffer.alloc(step.extra || 0, 0x78);
  let sent = 0;
  const limit = step.cut_after ?? step.stall_after;
  let finished = false;
  const done = (how) => {
    if (finished) return;
    finished = true;
    record.how = how;
    record.bytes = sent;
  };
  res.on('close', () => done(res.writableFinished ? 'complete' : 'closed by the client'));

  const stop = () => {
    if (step.cut_after !== undefined) {
      done('cut');
      res.socket.resetAndDestroy ? res.socket.resetAndDestroy() : res.socket.destroy();
    } else {
      done('stalled');
    }
  };
  if (limit !== undefined && limit <= 0) return stop();

  const pace = step.pace;
  const hwm = pace ? Math.max(1, pace.bytes) : 1 << 20;
  const stream = end > start ? fs.createReadStream(file, { start, end: end - 1, highWaterMark: hwm }) : null;
  const writeChunk = (chunk, next) => {
    if (limit !== undefined && sent + chunk.length >= limit) {
      const part = chunk.subarray(0, limit - sent);
      sent += part.length;
      res.write(part, () => stop());
      return false;
    }
    sent += chunk.length;
    if (!res.write(chunk)) res.once('drain', next);
    else next();
    return true;
  };
  const finish = () => {
    if (extra.length > 0 && !writeChunk(extra, () => {})) return;
    res.end();
  };
  if (!stream) return finish();
  stream.on('data', (chunk) => {
    stream.pause();
    const go = () => (pace ? setTimeout(() => stream.resume(), pace.every_ms) : stream.resume());
    if (!writeChunk(chunk, go)) stream.destroy();
  });
  stream.on('end', finish);
  res.on('close', () => stream.destroy());
}

function answerFile(req, res, name) {
  const step = script.length > 0 ? script.shift() : defaultStep;
  const record = { method: req.method, range: req.headers.range || null, how: 'answered', bytes: 0 };
  served.push(record);
  if (step.stall_head) {
    record.how = 'stalled head';
    return;
  }
  const go = () => {
    if (step.redirect) {
      res.writeHead(302, { location: step.redirect, 'content-length': 0 });
      return res.end();
    }
    if (step.status) {
      res.writeHead(step.status, { 'content-length': 0 });
      return res.end();
    }
    const file = path.join(dir, path.basename(name));
    let size;
    try {
      size = fs.statSync(file).size;
    } catch {
      res.writeHead(404, { 'content-length': 0 });
      return res.end();
    }
    let status = 200;
    let start = 0;
    const headers = { 'content-type': 'application/gzip', 'accept-ranges': 'bytes' };
    const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
    if (m && step.range !== 'ignore') {
      start = Number(m[1]);
      if (start >= size) {
        status = 416;
        headers['content-range'] = `bytes */${size}`;
      } else {
        status = 206;
        headers['content-range'] = `bytes ${start}-${size - 1}/${size}`;
      }
    }
    if (step.from !== undefined) start = step.from;
    if (step.force_status) status = step.force_status;
    if ('content_range' in step) {
      if (step.content_range === null) delete headers['content-range'];
      else headers['content-range'] = step.content_range;
    }
    const end = status === 416 ? start : size;
    const length = Math.max(0, end - start) + (step.extra || 0);
    if (req.method === 'HEAD') {
      if (!('head_length' in step)) headers['content-length'] = size;
      else if (step.head_length !== null) headers['content-length'] = step.head_length;
      res.writeHead(status, headers);
      return res.end();
    }
    if (!step.no_length) headers['content-length'] = step.length ?? length;
    res.writeHead(status, headers);
    if (status === 416) {
      record.how = 'complete';
      return res.end();
    }
    res.flushHeaders();
    streamBody(req, res, file, start, end, step, record);
  };
  if (step.delay_head_ms) setTimeout(go, step.delay_head_ms);
  else go();
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/__requests') return sendJson(res, 200, requests);
  if (url.pathname === '/__served') return sendJson(res, 200, served);
  if (req.method === 'POST' && url.pathname.startsWith('/__')) {
    const body = await readBody(req);
    let value;
    try {
      value = JSON.parse(body);
    } catch {
      return sendJson(res, 400, { error: 'body is not JSON' });
    }
    if (url.pathname === '/__manifest') manifest = value;
    else if (url.pathname === '/__script') {
      script = Array.isArray(value) ? value : [];
      served.length = 0;
    } else if (url.pathname === '/__default') defaultStep = value || {};
    else return sendJson(res, 404, { error: 'not found' });
    return sendJson(res, 200, { ok: true });
  }
  requests.push({ method: req.method, path: req.url, headers: req.headers });
  if (url.pathname === '/api/desktop/manifest' && req.method === 'GET') return answerManifest(res, false);
  if (url.pathname === '/api/desktop/moved' && req.method === 'GET') return answerManifest(res, true);
  if (url.pathname.startsWith('/files/') && (req.method === 'GET' || req.method === 'HEAD')) {
    return answerFile(req, res, decodeURIComponent(url.pathname.slice('/files/'.length)));
  }
  return sendJson(res, 404, { error: 'not found' });
});
server.keepAliveTimeout = 60000;

process.on('SIGTERM', () => process.exit(0));
server.listen(Number(process.env.RELEASE_PORT || 0), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
