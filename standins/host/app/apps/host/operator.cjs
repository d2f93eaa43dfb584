// The Host stand-in's operator bootstrap: POST /api/zelk/operator/bootstrap registers an
// operator key with the project, given a one-time bootstrap token.
//
// The request is checked exactly as the program must send it:
//   X-Zelk-Key            the project's key (ZELK_SECRET_KEY of the secrets line)
//   x-orvik-decrypted-by  the value in ORVIK_STANDIN_HOST_DECRYPTED_BY (required to be set)
//   Content-Type          application/json
//   body                  exactly {"bootstrap_token":"…","identity_pubkey":"…"}: those two text
//                         members in that order, no white space; the key is standard base64
//                         (with padding) of a P-256 public key's SubjectPublicKeyInfo DER.
// A failed check answers 400 {"error": "<which check>"}. A token other than the expected one
// (ORVIK_STANDIN_HOST_BOOTSTRAP_TOKEN, "bootstrap-token" when unset) answers 401
// {"error": "invalid bootstrap token"}. The expected token answers 200
// {"operator_id": "op-<first 16 hex of the key's SHA-256>", "key_id": "key-<next 8>", "role": "owner"}.
//
// Tokens of the form "answer:<case>" script the other answers the program must handle:
//   answer:no-key-id      200 with operator_id only
//   answer:empty-id       200 with operator_id ""
//   answer:numeric-id     200 with operator_id 7
//   answer:not-json       200 with a text body
//   answer:empty          200 with no body
//   answer:error-401      401 {"error": "token expired"}
//   answer:html-500       500 with an HTML page
//   answer:unknown-599    599 {"error": 5} (a code with no reason phrase, a non-text error)
//   answer:redirect       307 to the real route on this server (must not be followed)
//   answer:stall          the head never comes (the connection stays open)
//   answer:stall-body     200 head with a declared length, then silence
//   answer:cut            the connection is closed before any answer
// Every request that reaches the route is appended, as one JSON line with its headers
// (the key masked) and body, to the file named by ORVIK_STANDIN_HOST_BOOTSTRAP_LOG.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');

const ROUTE = '/api/zelk/operator/bootstrap';

function send(res, status, value, headers = {}) {
  const body = value === undefined ? '' : typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

function header(req, name) {
  const values = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() === name) values.push(req.rawHeaders[i + 1]);
  }
  return values;
}

function log(req, body) {
  const file = process.env.ORVIK_STANDIN_HOST_BOOTSTRAP_LOG;
  if (!file) return;
  const headers = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i];
    let value = req.rawHeaders[i + 1];
    if (name.toLowerCase() === 'x-zelk-key') value = value === process.env.ZELK_SECRET_KEY ? '<project key>' : '<another key>';
    headers.push([name, value]);
  }
  fs.appendFileSync(file, `${JSON.stringify({ method: req.method, url: req.url, headers, body })}\n`);
}

// The first check that the request fails, or null.
function check(req, body) {
  const key = header(req, 'x-zelk-key');
  if (key.length !== 1 || key[0] !== process.env.ZELK_SECRET_KEY) return 'X-Zelk-Key is not the project key';
  const want = process.env.ORVIK_STANDIN_HOST_DECRYPTED_BY;
  const by = header(req, 'x-orvik-decrypted-by');
  if (!want || by.length !== 1 || by[0] !== want) return 'x-orvik-decrypted-by is wrong';
  const type = header(req, 'content-type');
  if (type.length !== 1 || type[0] !== 'application/json') return 'Content-Type is not application/json';
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    return 'the body is not JSON';
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return 'the body is not an object';
  const names = Object.keys(parsed);
  if (names.length !== 2 || names[0] !== 'bootstrap_token' || names[1] !== 'identity_pubkey') {
    return 'the body must hold bootstrap_token and identity_pubkey, in that order';
  }
  if (typeof parsed.bootstrap_token !== 'string' || typeof parsed.identity_pubkey !== 'string') return 'members must be texts';
  if (JSON.stringify(parsed) !== body) return 'the body is not compact JSON';
  if (parsed.bootstrap_token !== parsed.bootstrap_token.trim()) return 'the token has surrounding white space';
  const b64 = parsed.identity_pubkey;
  const der = Buffer.from(b64, 'base64');
  if (der.toString('base64') !== b64) return 'identity_pubkey is not standard base64';
  try {
    const k = crypto.createPublicKey({ key: der, format: 'der', type: 'spki' });
    if (k.asymmetricKeyType !== 'ec' || k.asymmetricKeyDetails.namedCurve !== 'prime256v1') {
      return 'identity_pubkey is not a P-256 key';
    }
  } catch {
    return 'identity_pubkey is not an SPKI public key';
  }
  return null;
}

function scripted(req, res, which) {
  switch (which) {
    case 'no-key-id': return send(res, 200, { operator_id: 'op-no-key-id' });
    case 'empty-id': return send(res, 200, { operator_id: '', key_id: 'key-empty' });
    case 'numeric-id': return send(res, 200, { operator_id: 7, key_id: 'key-numeric' });
    case 'not-json': return send(res, 200, 'operator registered', { 'Content-Type': 'text/plain' });
    case 'empty': return send(res, 200, undefined);
    case 'error-401': return send(res, 401, { error: 'token expired' });
    case 'html-500':
      return send(res, 500, '<!doctype html><title>500</title><h1>Internal Server Error</h1>', { 'Content-Type': 'text/html' });
    case 'unknown-599': return send(res, 599, { error: 5 });
    case 'redirect': return send(res, 307, { moved: true }, { Location: ROUTE });
    case 'stall': return undefined;
    case 'stall-body':
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 100 });
      res.write('{"operator_id":');
      return undefined;
    case 'cut': return req.socket.destroy();
    default: return send(res, 400, { error: `no scripted answer ${which}` });
  }
}

function bootstrap(req, res, body) {
  log(req, body);
  const problem = check(req, body);
  if (problem) return send(res, 400, { error: problem });
  const { bootstrap_token: token, identity_pubkey: pubkey } = JSON.parse(body);
  if (token.startsWith('answer:')) return scripted(req, res, token.slice('answer:'.length));
  const expected = process.env.ORVIK_STANDIN_HOST_BOOTSTRAP_TOKEN || 'bootstrap-token';
  if (token !== expected) return send(res, 401, { error: 'invalid bootstrap token' });
  const hash = crypto.createHash('sha256').update(pubkey).digest('hex');
  return send(res, 200, { operator_id: `op-${hash.slice(0, 16)}`, key_id: `key-${hash.slice(16, 24)}`, role: 'owner' });
}

// Handles the request when it is for the bootstrap route; false otherwise.
function handle(req, res) {
  if (req.url !== ROUTE) return false;
  if (req.method !== 'POST') {
    send(res, 405, { error: 'method not allowed' });
    return true;
  }
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => bootstrap(req, res, Buffer.concat(parts).toString('utf8')));
  return true;
}

module.exports = { handle };
