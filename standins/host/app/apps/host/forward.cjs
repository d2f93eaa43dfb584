// Routes of the Host stand-in that the control server's forwarding is tested against.
//
// POST /api/zelk/command   checks X-Zelk-Key; the JSON body scripts the answer:
//                          {"reply_status": N, "reply": value} answers N with that JSON,
//                          {"redirect": "same" | "cross" | "loop"} answers 307 to /fwd/echo on
//                          this origin, on another origin (localhost instead of 127.0.0.1),
//                          or to itself; {"stall_head_ms": N} waits N ms before answering;
//                          {"cut_body": true} closes after part of a declared body;
//                          anything else is echoed.
// /, /fwd/echo[/...]      any method: {method, url, headers (raw, in order), body}
// /fwd/status?code=N       that status; &ctype=T sets the content type (none without it)
// /fwd/raw?case=C          a hand-written answer, see RAW below
// /fwd/pieces              pieces with pauses between them, an empty write among them
// /fwd/stall-head?ms=N     the head after N ms
// /fwd/stall-body[?sized=1] the head and one piece, then silence with the connection open
//                          (sized: a Content-Length of 100 instead of chunks)
// /fwd/redirect?to=same|cross   302 with a Location, body "moved"
// /fwd/big?bytes=N         N bytes of 'x' (N = 0: endless) in 64 KiB pieces
// /fwd/small               a small HTML page
//
// The project's key never appears in an answer: the echo shows "<project key>" for a
// header holding it and "<another key>" for any other X-Zelk-Key value.
'use strict';

const KEY_SHOWN = '<project key>';

function maskedHeaders(req) {
  const raw = req.rawHeaders.slice();
  for (let i = 0; i + 1 < raw.length; i += 2) {
    if (raw[i].toLowerCase() === 'x-zelk-key') {
      raw[i + 1] = raw[i + 1] === process.env.ZELK_SECRET_KEY ? KEY_SHOWN : '<another key>';
    }
  }
  return raw;
}

function readBody(req, done) {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => done(Buffer.concat(parts)));
}

function echo(req, res, body) {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ method: req.method, url: req.url, headers: maskedHeaders(req), body: body.toString('latin1') }));
}

const RAW = {
  // Its own chunking, a byte above 126 in one header, content-encoding and a trailer.
  chunked: [
    'HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n' +
      'X-High: caf\xe9\r\nX-Keep: yes\r\nContent-Encoding: identity\r\nTrailer: X-Sum\r\n' +
      'Set-Cookie: a=1\r\nX-Keep: again\r\nSet-Cookie: b=2\r\n\r\n5\r\nhello\r\n',
    '6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n',
  ],
  // A Content-Length body with a content type holding a byte above 126, status 418.
  teapot: ['HTTP/1.1 418 I\'m a teapot\r\nContent-Type: text/caf\xe9\r\nContent-Length: 3\r\nKeep-Alive: timeout=5\r\n\r\n', 'tea'],
  // A present but empty content type.
  'empty-type': ['HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 2\r\n\r\n', 'ok'],
  // A body that ends before its declared length.
  'cut-short': ['HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n', 'only this'],
};

function raw(req, res, name) {
  const parts = RAW[name];
  if (!parts) {
    res.writeHead(400);
    res.end('unknown case');
    return;
  }
  const socket = req.socket;
  socket.write(Buffer.from(parts[0], 'latin1'));
  // The later parts after a pause, so that they arrive as pieces of their own.
  setTimeout(() => socket.end(Buffer.from(parts.slice(1).join(''), 'latin1')), 100);
}

function big(req, res, total) {
  res.writeHead(200, total > 0 ? { 'Content-Type': 'application/octet-stream', 'Content-Length': String(total) }
                                : { 'Content-Type': 'application/octet-stream' });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const piece = Buffer.alloc(65536, 'x');
  let sent = 0;
  const more = () => {
    for (;;) {
      if (total > 0 && sent >= total) {
        res.end();
        return;
      }
      const n = total > 0 ? Math.min(piece.length, total - sent) : piece.length;
      sent += n;
      if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) {
        res.once('drain', more);
        return;
      }
    }
  };
  more();
}

function command(req, res) {
  readBody(req, (body) => {
    if (req.headers['x-zelk-key'] !== process.env.ZELK_SECRET_KEY) {
      res.writeHead(403, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: 'bad key' }));
      return;
    }
    let script = {};
    try {
      script = JSON.parse(body.toString('utf8'));
    } catch {
      script = {};
    }
    if (script === null || typeof script !== 'object') script = {};
    const port = req.socket.localPort;
    if (script.cut_body) {
      req.socket.end(RAW['cut-short'].join(''));
      return;
    }
    if (script.redirect) {
      const to = { same: '/fwd/echo', cross: `http://localhost:${port}/fwd/echo`, loop: '/api/zelk/command' }[script.redirect];
      res.writeHead(307, { Location: to, 'Content-Type': 'text/plain' });
      res.end('moved');
      return;
    }
    const answer = () => {
      if (script.reply_status) {
        res.writeHead(script.reply_status, { 'Content-Type': 'text/plain' });
        res.end(JSON.stringify(script.reply));
        return;
      }
      echo(req, res, body);
    };
    if (script.stall_head_ms) setTimeout(answer, script.stall_head_ms);
    else answer();
  });
}

// Handles the request when it is one of these routes; false otherwise.
function handle(req, res) {
  const url = new URL(req.url, 'http://stand-in');
  const p = url.pathname;
  const q = url.searchParams;
  if (p === '/api/zelk/command' && req.method === 'POST') {
    command(req, res);
    return true;
  }
  if (p === '/' || p.startsWith('/fwd/echo')) {
    readBody(req, (body) => echo(req, res, body));
    return true;
  }
  if (!p.startsWith('/fwd/')) return false;
  switch (p) {
    case '/fwd/status': {
      const code = Number(q.get('code'));
      const headers = { 'X-Status': String(code) };
      if (q.has('ctype')) headers['Content-Type'] = q.get('ctype');
      res.writeHead(code, headers);
      res.end(code === 204 || code === 304 ? undefined : `status ${code}`);
      break;
    }
    case '/fwd/raw':
      raw(req, res, q.get('case'));
      break;
    case '/fwd/pieces':
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.write('one');
      setTimeout(() => res.write(''), 100);
      setTimeout(() => res.write('two'), 200);
      setTimeout(() => res.end('three'), 300);
      break;
    case '/fwd/stall-head':
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('late');
      }, Number(q.get('ms')));
      break;
    case '/fwd/stall-body':
      res.writeHead(200, q.has('sized') ? { 'Content-Type': 'text/plain', 'Content-Length': '100' }
                                        : { 'Content-Type': 'text/plain' });
      res.write('first');
      break;
    case '/fwd/redirect': {
      const port = req.socket.localPort;
      const to = q.get('to') === 'cross' ? `http://localhost:${port}/fwd/echo` : '/fwd/echo';
      res.writeHead(302, { Location: to, 'Content-Type': 'text/plain' });
      res.end('moved');
      break;
    }
    case '/fwd/big':
      big(req, res, Number(q.get('bytes') || 0));
      break;
    case '/fwd/small':
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>small</title><p>a small page</p>\n');
      break;
    default:
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: 'not found' }));
  }
  return true;
}

module.exports = { handle };
