// The public chat site's gateway as the chat page's cryptography meets it, on independent
// code: an Oblivious HTTP relay and gateway (@hpke/core for HPKE, its own binary HTTP
// reader, node:crypto for the answer's keys and frames) and the mint (node:crypto's raw
// RSA for blind signatures, its RSA-PSS for spent tokens). Run with the test peers' folder
// as the working folder, the script given with -e; it prints its port on the first line.
//
//   GET  /                     an empty page without a content policy, for the scripts
//   GET  /standin/keys         {"config": Base64 of the key configuration list, "enc_size"}
//   POST /relay                message/ohttp-req -> message/duvra-ohttp-res
//   POST /standin/ohttp        the next relay answer: {"status", "headers", "chunks",
//                              "mode": "down" | "type" | "big" | "tamper" | "cut" | "hold" | "extra"}
//   POST /standin/release      lets a held answer send its final frame (or, "extra", one
//                              more after it)
//   GET  /v1/mint/keys, POST /v1/mint/withdraw (a bearer key required)
//   POST /standin/mint         {"drop": amount, "withdraw": "short" | "swap" | "forge"}
//   POST /v1/e2e               checks and spends the tokens of X-Duvra-Tokens (402
//                              {"error": "invalid_tokens"} for a spent or forged one)
//   GET  /standin/requests     what the relays opened and the mint was asked, in order
//
// As the public chat site it also serves the page and is the gateway behind the relays:
//   POST /standin/site         {"files": {name: text}, "config": the page's config.json}
//   GET  /chat/<name>          those files; "/chat/" is "index.html"
//   POST /relay/<name>         a relay of the pool; an unscripted request is passed to the
//                              gateway's own routes below and their answer sent back framed
//   POST /standin/relays       {"down": [names]}: those relays answer 502 until changed
//   GET  /v1/account, /v1/models   a bearer key required
//   GET  /v1/e2e/nodes, /v1/attest/token/<ref>   one confidential node whose token the
//                              verifier of /standin/keys ("verifier", hex) signed
//   POST /v1/e2e               an envelope is opened with the node's key and answered with
//                              the framed event stream "机密回答：" + the last question
//   POST /standin/e2e          {"status", "body"}: the next envelope is answered so, unopened
//   GET  /v1/mint/price        {"units"} from POST /standin/price {"units"}
//   GET  /v1/trial             {"challenge", "bits", "models"}; POST it {"challenge", "nonce"}
//                              -> {"api_key"} (a key beginning "try-", the tenant "try-public")
//   GET  /log/<path>           the transparency log named by POST /standin/log {"url"},
//                              passed through so the page reads it from its own origin
// The end-to-end labels are read from the file named by E2E_LABELS.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { Aes128Gcm, CipherSuite, HkdfSha256 } from '@hpke/core';
import { DhkemX25519HkdfSha256 } from '@hpke/dhkem-x25519';

// Run from -e, so key_pair.mjs beside it cannot be imported; the same reading, for the
// same reason: KeyObjects of generateKeyPairSync can hang a JWK export (see that file).
function generateKeyPair(type, options = {}) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync(type, {
    ...options,
    publicKeyEncoding: { type: 'spki', format: 'der' },
    privateKeyEncoding: { type: 'pkcs8', format: 'der' },
  });
  return {
    publicKey: crypto.createPublicKey({ key: publicKey, format: 'der', type: 'spki' }),
    privateKey: crypto.createPrivateKey({ key: privateKey, format: 'der', type: 'pkcs8' }),
  };
}

const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });
const KEY_ID = 0x2a;
const gatewayKey = await suite.kem.generateKeyPair();
const gatewayPub = Buffer.from(await suite.kem.serializePublicKey(gatewayKey.publicKey));
// One configuration: key id, KEM, public key, the symmetric suites (HKDF-SHA256, AES-128-GCM).
const config = Buffer.concat([Buffer.from([KEY_ID, 0x00, 0x20]), gatewayPub, Buffer.from([0, 4, 0, 1, 0, 1])]);
const configList = Buffer.concat([Buffer.from([config.length >> 8, config.length & 255]), config]);

const EPOCH = 'epoch-7';
const mintKeys = {};
for (let a = 1; a <= 32768; a *= 2) mintKeys[a] = generateKeyPair('rsa', { modulusLength: 2048 });
const dropped = new Set();
let withdrawMode = null, nextAnswer = null, release = null, port = 0;
const site = { files: {}, config: {} }, downRelays = new Set();
let priceUnits = 5, logUpstream = '', e2eNext = null;
const TRIAL_BITS = 12, challenges = new Set();
// Leading zero bits of SHA-256 over challenge ":" nonce.
function work(challenge, nonce) {
  const d = crypto.createHash('sha256').update(challenge + ':' + nonce).digest();
  let n = 0;
  for (const b of d) { if (b === 0) { n += 8; continue; } return n + Math.clz32(b) - 24; }
  return n;
}
const spent = new Set(), requests = [];

// ---- binary HTTP, known length ----
function readVarint(b, at) {
  const len = 1 << (b[at] >> 6);
  let v = b[at] & 0x3f;
  for (let i = 1; i < len; i++) v = v * 256 + b[at + i];
  return [v, at + len];
}
function readBytes(b, at) {
  const [n, next] = readVarint(b, at);
  if (next + n > b.length) throw new Error('binary request cut short');
  return [b.subarray(next, next + n), next + n];
}
function parseRequest(b) {
  let [indicator, at] = readVarint(b, 0);
  if (indicator !== 0) throw new Error('not a known-length request');
  const out = { headers: {} };
  let v;
  for (const k of ['method', 'scheme', 'authority', 'path']) { [v, at] = readBytes(b, at); out[k] = v.toString(); }
  let fields;
  [fields, at] = readBytes(b, at);
  for (let f = 0; f < fields.length;) {
    let name, value;
    [name, f] = readBytes(fields, f);
    [value, f] = readBytes(fields, f);
    out.headers[name.toString()] = value.toString();
  }
  [v, at] = readBytes(b, at);
  out.body = v.toString();
  out.rest = b.length - at;  // a trailer section, which the page never sends
  return out;
}
function varint(n) {
  if (n < 64) return Buffer.from([n]);
  if (n < 16384) return Buffer.from([0x40 | (n >> 8), n & 255]);
  return Buffer.from([0x80 | (n >>> 24), (n >> 16) & 255, (n >> 8) & 255, n & 255]);
}
const lp = (x) => Buffer.concat([varint(Buffer.byteLength(x)), Buffer.from(x)]);
function responseHead(status, headers) {
  const fields = Buffer.concat(Object.entries(headers).flatMap(([k, v]) => [lp(k), lp(v)]));
  return Buffer.concat([varint(1), varint(status), varint(fields.length), fields]);
}

// ---- the relay and gateway ----
async function relay(req, res, body, name) {
  if (name !== undefined) {
    requests.push({ kind: 'relay', name, down: downRelays.has(name) });
    if (downRelays.has(name)) { res.writeHead(502).end('relay down'); return; }
  }
  const answer = (name === undefined ? nextAnswer : null) || { mode: name === undefined ? undefined : 'forward' };
  if (name === undefined) nextAnswer = null;
  if (answer.mode === 'down') { res.writeHead(502).end('relay down'); return; }
  if (req.headers['content-type'] !== 'message/ohttp-req') { res.writeHead(415).end(); return; }
  const header = body.subarray(0, 7);
  const enc = body.subarray(7, 7 + 32);
  const record = { kind: 'ohttp', header: header.toString('hex'), via: name };
  requests.push(record);
  if (header[0] !== KEY_ID || header.readUInt16BE(1) !== 0x20 || header.readUInt16BE(3) !== 1 || header.readUInt16BE(5) !== 1) {
    res.writeHead(400).end('unknown key'); return;
  }
  let ctx, request;
  try {
    const info = Buffer.concat([Buffer.from('message/bhttp request'), Buffer.from([0]), header]);
    ctx = await suite.createRecipientContext({ recipientKey: gatewayKey.privateKey, enc: Uint8Array.from(enc), info });
    request = parseRequest(Buffer.from(await ctx.open(Uint8Array.from(body.subarray(39)), new Uint8Array(0))));
  } catch (e) {
    record.error = e.message;
    res.writeHead(400).end('cannot decrypt'); return;
  }
  Object.assign(record, request);
  if (answer.mode === 'type') { res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}'); return; }

  const nonce = crypto.randomBytes(16);
  const secret = Buffer.from(await ctx.export(new TextEncoder().encode('message/bhttp response'), 16));
  const salt = Buffer.concat([enc, nonce]);
  const key = Buffer.from(crypto.hkdfSync('sha256', secret, salt, 'key', 16));
  const baseNonce = Buffer.from(crypto.hkdfSync('sha256', secret, salt, 'nonce', 12));
  let counter = 0n;
  const frame = (flag, plain) => {
    const iv = Buffer.from(baseNonce);
    iv.writeBigUInt64BE(iv.readBigUInt64BE(4) ^ counter++, 4);
    const c = crypto.createCipheriv('aes-128-gcm', key, iv);
    c.setAAD(Buffer.from([flag]));
    const ct = Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
    if (answer.mode === 'tamper') ct[0] ^= 1;
    const head = Buffer.alloc(5);
    head[0] = flag;
    head.writeUInt32BE(ct.length, 1);
    return Buffer.concat([head, ct]);
  };
  res.writeHead(200, { 'Content-Type': 'message/duvra-ohttp-res' });
  res.flushHeaders();
  res.write(nonce);
  if (answer.mode === 'forward') {
    // The gateway's side: the opened request goes to its own routes, the answer back in
    // frames as it comes.
    const headers = Object.fromEntries(Object.entries(request.headers).filter(([k]) => k !== 'host' && k !== 'content-length'));
    const method = request.method.toUpperCase();
    const r = await fetch('http://127.0.0.1:' + port + request.path, { method, headers, body: method === 'GET' || method === 'HEAD' ? undefined : request.body });
    const head = Object.fromEntries([...r.headers].filter(([k]) => k === 'content-type'));
    const parts = r.body ? r.body.getReader() : null;
    // A part is sealed once the next is here, so that the last one goes out as final.
    let pending = responseHead(r.status, head);
    for (;;) {
      const c = parts ? await parts.read() : { done: true };
      if (c.done) break;
      res.write(frame(0, pending));
      pending = Buffer.from(c.value);
    }
    res.end(frame(1, pending));
    return;
  }
  const status = answer.status || 200;
  const chunks = status === 204 || status === 304 ? [] : (answer.chunks || [request.body]);
  if (answer.mode === 'big') { res.end(Buffer.from([0, 0, 0x40, 0, 0x11])); return; }
  res.write(frame(chunks.length ? 0 : 1, responseHead(status, answer.headers || { 'content-type': 'text/plain' })));
  for (let i = 0; i < chunks.length; i++) {
    const last = i === chunks.length - 1;
    if (last && answer.mode === 'cut') { res.end(); return; }
    if (last && answer.mode === 'hold') await new Promise((resolve) => { release = resolve; });
    res.write(frame(last ? 1 : 0, Buffer.from(chunks[i])));
  }
  if (answer.mode === 'extra') {
    await new Promise((resolve) => { release = resolve; });
    res.write(frame(0, Buffer.from('more')));
  }
  res.end();
}

// ---- the mint ----
const publicKeys = () => Object.fromEntries(Object.entries(mintKeys).filter(([a]) => !dropped.has(Number(a))).map(([a, k]) => {
  const jwk = k.publicKey.export({ format: 'jwk' });
  return [a, { n: Buffer.from(jwk.n, 'base64url').toString('base64'), e: 65537 }];
}));
// The blind signature: the blinded value raised to the private exponent, unpadded.
const rawSign = (key, b) => crypto.privateDecrypt({ key, padding: crypto.constants.RSA_NO_PADDING }, b);
function withdraw(req, res, body) {
  const ask = JSON.parse(body);
  requests.push({ kind: 'withdraw', auth: req.headers.authorization || '', amounts: ask.outputs.map((o) => o.amount) });
  if (!/^Bearer \S+/.test(req.headers.authorization || '')) { res.writeHead(401).end('{"error":"not signed in"}'); return; }
  let signatures = ask.outputs.map((o) => {
    const c = rawSign(mintKeys[o.amount].privateKey, Buffer.from(o.b, 'base64'));
    if (withdrawMode === 'forge') c[c.length - 1] ^= 1;
    return { amount: o.amount, c: c.toString('base64') };
  });
  if (withdrawMode === 'short') signatures = signatures.slice(1);
  if (withdrawMode === 'swap') [signatures[0], signatures[signatures.length - 1]] = [signatures[signatures.length - 1], signatures[0]];
  withdrawMode = null;
  json(res, 200, { signatures });
}
function spend(req, res, quiet) {
  let tokens;
  try { tokens = JSON.parse(Buffer.from(req.headers['x-duvra-tokens'] || '', 'base64').toString()); } catch { tokens = null; }
  const record = { kind: 'spend', max: req.headers['x-duvra-max-tokens'], auth: req.headers.authorization || '', amounts: (tokens || []).map((t) => t.amount) };
  requests.push(record);
  const valid = Array.isArray(tokens) && tokens.length > 0 && tokens.every((t) => {
    const k = mintKeys[t.amount];
    if (!k || spent.has(t.msg)) return false;
    const signed = Buffer.concat([Buffer.from(t.prefix, 'base64'), Buffer.from(t.msg, 'base64')]);
    return crypto.verify('sha384', signed, { key: k.publicKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 48 }, Buffer.from(t.sig, 'base64'));
  });
  if (!valid) { json(res, 402, { error: 'invalid_tokens' }); return false; }
  for (const t of tokens) spent.add(t.msg);
  if (quiet) return true;
  json(res, 200, { paid: tokens.reduce((a, t) => a + t.amount, 0) });
  return true;
}

// ---- the confidential node and its verifier ----
const labels = JSON.parse(fs.readFileSync(process.env.E2E_LABELS, 'utf8'));
const verifier = crypto.generateKeyPairSync('ed25519');
const verifierHex = verifier.publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex');
const nodeKey = await suite.kem.generateKeyPair();
const nodePub = Buffer.from(await suite.kem.serializePublicKey(nodeKey.publicKey));
const NODE_REF = 'ref-node-1';
function nodeToken() {
  const e2eKey = crypto.createHash('sha256').update(Buffer.concat([Buffer.from(labels.keyCommitment), Buffer.from([0, 0, 0x20]), nodePub])).digest('hex');
  const now = Date.now();
  // Whole seconds, as the verifiers write them: no fraction, so the text is already the
  // signed form (the node side trims a fraction's zeros, which toISOString keeps).
  const time = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');
  // The claims in their signed order; every value a text but the sorted device list.
  const claims = { node_id: 'nodeabcd1234', nonce: 'n-1', measurement: 'm-1', gpu: 'H100', cpu: 'tdx', devices: ['gpu0'], class: 'secret', e2e_key: e2eKey,
    issued: time(now - 1000), expires: time(now + 86400_000) };
  const sig = crypto.sign(null, Buffer.from(JSON.stringify(claims)), verifier.privateKey).toString('base64');
  return { token: { claims, sigs: [{ verifier: 'v1', signature: sig }], e2e_pub: { kem: 32, key: nodePub.toString('base64') } }, revoked: false };
}
const bearer = (req) => /^Bearer \S+/.test(req.headers.authorization || '');
async function e2e(req, res, body) {
  let envelope = null;
  try { envelope = JSON.parse(body); } catch { envelope = null; }
  if (!envelope || !envelope.ct) return spend(req, res);
  const record = { kind: 'e2e', auth: req.headers.authorization || '', model: req.headers['x-duvra-model'], ref: req.headers['x-attestation-ref'], max: req.headers['x-duvra-max-tokens'] };
  if (e2eNext) {
    const { status, body: answer } = e2eNext;
    e2eNext = null;
    record.scripted = status;
    try { record.offered = JSON.parse(Buffer.from(req.headers['x-duvra-tokens'], 'base64').toString()).map((t) => t.amount); } catch { record.offered = []; }
    requests.push(record);
    return json(res, status, answer);
  }
  if (req.headers['x-duvra-tokens'] !== undefined) {
    if (!spend(req, res, true)) { record.refused = true; requests.push(record); return; }
    record.paid = requests.at(-1).amounts;
  } else if (!bearer(req)) { requests.push(record); json(res, 401, { error: 'not signed in' }); return; }
  const path = req.headers['x-duvra-path'];
  const info = Buffer.concat([Buffer.from(labels.info + envelope.v), Buffer.from([0]), Buffer.from(envelope.ref)]);
  const ctx = await suite.createRecipientContext({ recipientKey: nodeKey.privateKey, enc: Uint8Array.from(Buffer.from(envelope.enc, 'base64')), info });
  const aad = Buffer.concat([Buffer.from(envelope.ref), Buffer.from([0]), Buffer.from(record.model), Buffer.from([0]), Buffer.from(path)]);
  const ask = JSON.parse(Buffer.from(await ctx.open(Uint8Array.from(Buffer.from(envelope.ct, 'base64')), aad)).toString());
  record.maxTokens = ask.max_tokens;
  record.question = ask.messages.at(-1).content;
  requests.push(record);
  const key = Buffer.from(await ctx.export(new TextEncoder().encode(labels.info + '1' + labels.responseKey), 16));
  const base = Buffer.from(await ctx.export(new TextEncoder().encode(labels.info + '1' + labels.responseNonce), 12));
  let counter = 0n;
  const frame = (flag, plain) => {
    const iv = Buffer.from(base);
    iv.writeBigUInt64BE(iv.readBigUInt64BE(4) ^ counter++, 4);
    const c = crypto.createCipheriv('aes-128-gcm', key, iv);
    c.setAAD(Buffer.from([flag]));
    const ct = Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
    const head = Buffer.alloc(5);
    head[0] = flag;
    head.writeUInt32BE(ct.length, 1);
    return Buffer.concat([head, ct]);
  };
  const events = ['机密回答：', record.question].map((content) => 'data: ' + JSON.stringify({ choices: [{ delta: { content } }] }) + '\n\n');
  res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
  res.write(frame(0, Buffer.from(events[0])));
  res.end(Buffer.concat([frame(0, Buffer.from(events[1])), frame(1, Buffer.from('data: [DONE]\n\n'))]));
}

function json(res, status, v) { res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(v)); }
const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => {
    const body = Buffer.concat(parts), url = new URL(req.url, 'http://x');
    const route = req.method + ' ' + url.pathname;
    Promise.resolve().then(() => {
      switch (route) {
        case 'GET /': res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end('<!doctype html><meta charset="utf-8"><title>chat gateway</title><body></body>'); return;
        case 'GET /favicon.ico': res.writeHead(204).end(); return;
        case 'GET /standin/keys': return json(res, 200, { config: configList.toString('base64'), verifier: verifierHex });
        case 'POST /relay': return relay(req, res, body);
        case 'POST /standin/ohttp': nextAnswer = JSON.parse(body); return json(res, 200, {});
        case 'POST /standin/release': release?.(); release = null; return json(res, 200, {});
        case 'GET /v1/mint/keys': return json(res, 200, { epoch: EPOCH, keys: publicKeys(), unit_credits: 0.001, answer_caps: [512, 1024, 2048, 4096] });
        case 'POST /v1/mint/withdraw': return withdraw(req, res, body);
        case 'POST /standin/mint': { const s = JSON.parse(body); if (s.drop) dropped.add(s.drop); else dropped.clear(); withdrawMode = s.withdraw || null; return json(res, 200, {}); }
        case 'POST /v1/e2e': return e2e(req, res, body);
        case 'POST /standin/site': Object.assign(site, JSON.parse(body)); return json(res, 200, {});
        case 'POST /standin/relays': downRelays.clear(); for (const n of JSON.parse(body).down || []) downRelays.add(n); return json(res, 200, {});
        case 'POST /standin/price': priceUnits = JSON.parse(body).units; return json(res, 200, {});
        case 'POST /standin/e2e': e2eNext = JSON.parse(body); return json(res, 200, {});
        case 'POST /standin/log': logUpstream = JSON.parse(body).url.replace(/\/+$/, ''); return json(res, 200, {});
        case 'GET /chat/config.json': return json(res, 200, site.config);
        case 'GET /v1/account':
          requests.push({ kind: 'account', auth: req.headers.authorization || '' });
          if (!bearer(req)) return json(res, 401, { error: 'not signed in' });
          return json(res, 200, { tenant: /^Bearer try-/.test(req.headers.authorization) ? 'try-public' : 'acct-public', balance: { available: 900 } });
        case 'GET /v1/trial': {
          const challenge = crypto.randomBytes(8).toString('hex');
          challenges.add(challenge);
          return json(res, 200, { challenge, bits: TRIAL_BITS, models: [{ id: 'chat-default', kind: 'chat' }, { id: 'qwen3-4b-instruct', kind: 'chat' }] });
        }
        case 'POST /v1/trial': {
          const ask = JSON.parse(body);
          const ok = challenges.delete(ask.challenge) && work(ask.challenge, ask.nonce) >= TRIAL_BITS;
          requests.push({ kind: 'trial', nonce: ask.nonce, ok });
          return ok ? json(res, 200, { api_key: 'try-' + crypto.randomBytes(6).toString('hex') }) : json(res, 403, { error: 'wrong answer' });
        }
        case 'GET /v1/models':
          if (!bearer(req)) return json(res, 401, { error: 'not signed in' });
          return json(res, 200, { data: [{ id: 'chat-default' }, { id: 'chat-strong' }] });
        case 'GET /v1/e2e/nodes':
          requests.push({ kind: 'nodes', auth: req.headers.authorization || '', model: url.searchParams.get('model') });
          return json(res, 200, { refs: [NODE_REF] });
        case 'GET /v1/attest/token/' + NODE_REF: return json(res, 200, nodeToken());
        case 'GET /v1/mint/price':
          requests.push({ kind: 'price', auth: req.headers.authorization || '', query: Object.fromEntries(url.searchParams) });
          return json(res, 200, { units: priceUnits });
        case 'GET /standin/requests': return json(res, 200, { requests });
        default:
          if (req.method === 'POST' && url.pathname.startsWith('/relay/')) return relay(req, res, body, url.pathname.slice(7));
          if (req.method === 'GET' && url.pathname.startsWith('/log/')) {
            return fetch(logUpstream + url.pathname.slice(4) + url.search).then(async (r) => {
              res.writeHead(r.status, { 'Content-Type': r.headers.get('content-type') || 'application/json' }).end(Buffer.from(await r.arrayBuffer()));
            }, () => { res.writeHead(502).end('log away'); });
          }
          if (req.method === 'GET' && url.pathname.startsWith('/chat/')) {
            const name = url.pathname.slice(6) || 'index.html';
            if (!(name in site.files)) { res.writeHead(404).end(); return; }
            const type = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml' }[name.split('.').pop()] || 'text/plain';
            res.writeHead(200, { 'Content-Type': type + '; charset=utf-8' }).end(site.files[name]);
            return;
          }
          res.writeHead(404).end();
      }
    }).catch((e) => { if (!res.headersSent) res.writeHead(500).end(e.message); else res.destroy(); });
  });
});
server.listen(0, '127.0.0.1', () => { port = server.address().port; console.log(port); });
