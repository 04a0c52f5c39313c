// The chat page's cryptography in Node's WebCrypto, on the same script files the page loads
// (with the fixed labels put in from e2e/labels.json as the build puts them in), checked
// against independent code: the pinned @hpke/core, node:crypto's RSA and Ed25519, and the
// transparency log stand-in on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { spawnOwned } from '../../../testing/pages/owned_child.mjs';
import path from 'node:path';
import vm from 'node:vm';
import { createRequire } from 'node:module';

import { generateKeyPair } from '../../../testing/peers/key_pair.mjs';

const UI = process.env.PAGE_UI || new URL('../ui', import.meta.url).pathname;
const labels = JSON.parse(fs.readFileSync(process.env.E2E_LABELS || new URL('../../../e2e/labels.json', import.meta.url), 'utf8'));

// A fresh global with WebCrypto and storage, into which the page's scripts are loaded.
function loadScripts(...names) {
  const store = new Map();
  const g = {
    crypto: globalThis.crypto, TextEncoder, TextDecoder, atob, btoa, fetch, Blob, ReadableStream, Response, URL, Promise, Set, Map,
    localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)), removeItem: (k) => store.delete(k) },
  };
  g.globalThis = g;
  vm.createContext(g);
  for (const name of names) {
    let text = fs.readFileSync(path.join(UI, 'chat', name), 'utf8');
    for (const [k, v] of Object.entries(labels)) text = text.replaceAll(`@E2E_LABEL_${k}@`, v);
    vm.runInContext(text, g, { filename: name });
  }
  return g;
}
const b64 = (b) => Buffer.from(b).toString('base64');
// A value of the scripts' own realm as plain data of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));
const vectors = JSON.parse(fs.readFileSync(new URL('./chat_crypto_vectors.json', import.meta.url), 'utf8'));

// A program of the node or client side that answers each JSON line on its input with one JSON
// line: ask(o) writes o and resolves to the answer; next() reads a line it wrote by itself.
function lineChild(program) {
  const child = spawnOwned(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [], waiting = [];
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    for (let at; (at = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(at + 1)) lines.push(JSON.parse(buffered.slice(0, at)));
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  const next = () => new Promise((resolve) => { if (lines.length) resolve(lines.shift()); else waiting.push(resolve); });
  return { next, ask: (o) => { child.stdin.write(JSON.stringify(o) + '\n'); return next(); }, end: () => child.stdin.end() };
}

test('padding buckets: 1,024 bytes stay, 1,025 become 2,048', () => {
  const { DuvraE2E } = loadScripts('e2e.js');
  assert.equal(DuvraE2E.pad('a'.repeat(1024)).length, 1024);
  assert.equal(DuvraE2E.pad('a'.repeat(1025)).length, 2048);
  assert.equal(Buffer.byteLength(DuvraE2E.pad('字'.repeat(400))), 2048, 'counted in UTF-8 bytes');
});

test('a sealed request opens with @hpke/core, and both sides export the same answer keys', async () => {
  const require = createRequire(path.join(process.env.PEERS_DIR || '', 'node_modules', 'x.js'));
  const hpke = require('@hpke/core');
  const { CipherSuite, Aes128Gcm, Aes256Gcm, DhkemX25519HkdfSha256, HkdfSha256 } = hpke;
  const { DuvraE2E } = loadScripts('e2e.js');
  for (const [version, Aead, seal] of [[1, Aes128Gcm, 'sealRequest'], [2, Aes256Gcm, 'sealRequestV2']]) {
    const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aead() });
    const node = await suite.kem.generateKeyPair();
    const pub = new Uint8Array(await suite.kem.serializePublicKey(node.publicKey));
    const body = JSON.stringify({ model: 'm', messages: [{ role: 'user', content: '机密' }] });
    const sealed = await DuvraE2E[seal]({ kem: 32, key: b64(pub) }, 'ref-1', 'm', '/v1/chat/completions', body);
    assert.deepEqual(plain(Object.keys(sealed.envelope)), ['v', 'kem', 'ref', 'enc', 'ct']);
    assert.equal(sealed.envelope.v, version);
    const info = Buffer.concat([Buffer.from(labels.info + version), Buffer.from([0]), Buffer.from('ref-1')]);
    const rc = await suite.createRecipientContext({ recipientKey: node.privateKey, enc: Buffer.from(sealed.envelope.enc, 'base64'), info });
    const aad = Buffer.from('ref-1\0m\0/v1/chat/completions');
    const opened = Buffer.from(await rc.open(Buffer.from(sealed.envelope.ct, 'base64'), aad)).toString();
    assert.equal(Buffer.byteLength(opened), 1024);
    assert.equal(opened.trimEnd(), body);
    const key = Buffer.from(await rc.export(Buffer.from(labels.info + version + labels.responseKey), version === 2 ? 32 : 16));
    const nonce = Buffer.from(await rc.export(Buffer.from(labels.info + version + labels.responseNonce), 12));
    // Frames as the node writes them: flag, length, AES-GCM with the counter in the nonce.
    const frame = (flag, counter, text) => {
      const iv = Buffer.from(nonce); iv.writeBigUInt64BE(iv.readBigUInt64BE(4) ^ BigInt(counter), 4);
      const c = crypto.createCipheriv(version === 2 ? 'aes-256-gcm' : 'aes-128-gcm', key, iv);
      c.setAAD(Buffer.from([flag]));
      const ct = Buffer.concat([c.update(text), c.final(), c.getAuthTag()]);
      const head = Buffer.alloc(5); head[0] = flag; head.writeUInt32BE(ct.length, 1);
      return Buffer.concat([head, ct]);
    };
    const stream = Buffer.concat([frame(0, 0, 'data: 一'), frame(1, 1, '二\n\n')]);
    const opener = sealed.opener;
    let got = '';
    for (let i = 0; i < stream.length; i += 7) got += new TextDecoder().decode(await opener.push(stream.subarray(i, i + 7)));
    opener.end();
    assert.equal(got, 'data: 一二\n\n');
    await assert.rejects(opener.push(frame(0, 2, 'x')), /data after the final frame/);

    const cut = (await DuvraE2E[seal]({ kem: 32, key: b64(pub) }, 'ref-1', 'm', '/p', '{}')).opener;
    await cut.push(Buffer.alloc(0));
    assert.throws(() => cut.end(), /the answer was cut short/);
    const bad = (await DuvraE2E[seal]({ kem: 32, key: b64(pub) }, 'ref-1', 'm', '/p', '{}')).opener;
    await assert.rejects(bad.push(Buffer.from([2, 0, 0, 0, 16, ...Buffer.alloc(16)])), /bad frame/);
  }
  const { DuvraE2E: E } = loadScripts('e2e.js');
  await assert.rejects(E.sealRequest({ kem: 16, key: b64(Buffer.alloc(32)) }, 'r', 'm', '/p', '{}'), /this browser supports X25519 keys only/);
  await assert.rejects(E.sealRequest({ kem: 32, key: b64(Buffer.alloc(31)) }, 'r', 'm', '/p', '{}'), /bad node key/);
});

test('the node\'s own code opens what the page sealed, and the page reads the frames it wrote', async () => {
  const { DuvraE2E } = loadScripts('e2e.js');
  const node = lineChild(process.env.E2E_NODE);
  try {
    const { pub } = await node.next();
    for (const seal of ['sealRequest', 'sealRequestV2']) {
      const body = JSON.stringify({ model: 'm', messages: [{ role: 'user', content: '机密 ' + seal }] });
      const sealed = await DuvraE2E[seal](pub, 'ref-9', 'm', '/v1/chat/completions', body);
      const opened = await node.ask({ envelope: plain(sealed.envelope), model: 'm', path: '/v1/chat/completions', chunks: ['data: 一', '二\n\n'] });
      assert.equal(opened.error, undefined, seal);
      assert.equal(Buffer.byteLength(opened.body), 1024, 'padded to its bucket');
      assert.equal(opened.body.trimEnd(), body);
      const stream = Buffer.from(opened.stream, 'base64');
      let got = '';
      for (let i = 0; i < stream.length; i += 5) got += new TextDecoder().decode(await sealed.opener.push(stream.subarray(i, i + 5)));
      sealed.opener.end();
      assert.equal(got, 'data: 一二\n\n', seal);
    }
    // Opened for another model than it was sealed for, it does not open.
    const other = await DuvraE2E.sealRequest(pub, 'ref-9', 'm', '/v1/chat/completions', '{}');
    assert.equal((await node.ask({ envelope: plain(other.envelope), model: 'n', path: '/v1/chat/completions', chunks: ['x'] })).error, 'e2e: cannot decrypt');
  } finally {
    node.end();
  }
});

test('the HPKE sender reproduces the published base-mode vector', async () => {
  const { DuvraE2E } = loadScripts('e2e.js');
  const h = (x) => Buffer.from(x, 'hex'), hex = (b) => Buffer.from(b).toString('hex');
  for (const v of vectors.hpke) {
    const s = await DuvraE2E.setupSender(h(v.pkRm), h(v.info), v.aead, h(v.skEm));
    assert.deepEqual([hex(s.enc), hex(s.key), hex(s.baseNonce), hex(s.exporterSecret)], [v.enc, v.key, v.base_nonce, v.exporter_secret], v.source);
    // In order: the second seal uses the next sequence number's nonce.
    for (const e of v.encryptions) assert.equal(hex(await s.seal(h(e.aad), h(e.pt))), e.ct, e.aad);
    for (const e of v.exports) assert.equal(hex(await s.export(h(e.context), e.length)), e.value, 'export ' + e.context);
    const pub = crypto.createPublicKey(crypto.createPrivateKey({ key: Buffer.concat([h('302e020100300506032b656e04220420'), h(v.skRm)]), format: 'der', type: 'pkcs8' }));
    assert.equal(pub.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex'), v.pkRm, 'the fixture\'s key pair is whole');
  }
});

test('the framed answer: a stream ending after a non-final frame is cut short, a bad tag fails', async () => {
  const { DuvraE2E } = loadScripts('e2e.js');
  const key = crypto.randomBytes(16), nonce = crypto.randomBytes(12);
  const c = crypto.createCipheriv('aes-128-gcm', key, nonce);
  c.setAAD(Buffer.from([0]));
  const ct = Buffer.concat([c.update('part'), c.final(), c.getAuthTag()]);
  const frame = Buffer.concat([Buffer.from([0, 0, 0, 0, ct.length]), ct]);
  const o = new DuvraE2E.Opener(key, nonce);
  assert.equal(new TextDecoder().decode(await o.push(frame)), 'part');
  assert.throws(() => o.end(), /the answer was cut short/);
  const tampered = Buffer.from(frame); tampered[tampered.length - 1] ^= 1;
  await assert.rejects(new DuvraE2E.Opener(key, nonce).push(tampered), /a part of the answer failed authentication/);
  await assert.rejects(new DuvraE2E.Opener(key, nonce).push(Buffer.from([0, 0, 0x40, 0, 0x11])), /bad frame/, 'over 4 MiB + 16');
});

test('node tokens: quorum, one vote per verifier, the 60-second window, the key commitment', async () => {
  const { DuvraE2E } = loadScripts('e2e.js');
  const verifiers = {}, keys = {};
  for (const id of ['v1', 'v2']) {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    keys[id] = privateKey;
    verifiers[id] = publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex');
  }
  const nodeKey = { kem: 32, key: b64(crypto.randomBytes(32)) };
  const commitment = crypto.createHash('sha256').update(Buffer.concat([Buffer.from(labels.keyCommitment), Buffer.from([0, 0, 32]), Buffer.from(nodeKey.key, 'base64')])).digest('hex');
  assert.equal(await DuvraE2E.keyHash(nodeKey), commitment);
  const now = Date.parse('2026-05-01T12:00:00Z');
  const token = (issuedIn, signers, extra = {}) => {
    const claims = { node_id: 'node-abcdef123', nonce: 'n', measurement: 'm1', gpu: 'H100', cpu: 'tdx', devices: ['b', 'a'], class: 'secret', e2e_key: commitment,
      issued: new Date(now + issuedIn * 1000).toISOString(), expires: new Date(now + 3600_000).toISOString(), ...extra };
    const msg = Buffer.from(DuvraE2E.canonical(claims));
    return { claims, e2e_pub: nodeKey, sigs: signers.map((id) => ({ verifier: id, signature: b64(crypto.sign(null, msg, keys[id])) })) };
  };
  assert.equal(DuvraE2E.canonical({ node_id: 'x', devices: ['z', 'a'], class: 'c', issued: 'i', expires: 'e' }),
    '{"node_id":"x","nonce":"","measurement":"","gpu":"","cpu":"","devices":["a","z"],"class":"c","issued":"i","expires":"e"}');
  const cases = [
    [token(0, ['v1', 'v2']), verifiers, 2, null],
    [token(0, ['v1', 'v1']), verifiers, 2, "only 1 of 2 trusted verifiers signed this node's token"],
    [token(0, ['v1']), verifiers, 0, 'no quorum configured: the browser does not know which verifiers to trust'],
    [token(0, ['v1', 'v2']), { v1: verifiers.v1 }, 2, "only 1 of 2 trusted verifiers signed this node's token"],
    [token(59, ['v1']), verifiers, 1, null],
    [token(61, ['v1']), verifiers, 1, "the node's token is not valid now"],
    [token(-7200, ['v1'], { expires: new Date(now - 1000).toISOString() }), verifiers, 1, "the node's token is not valid now"],
    [token(0, ['v1'], { class: 'open' }), verifiers, 1, "the node's token is not for end-to-end use"],
    [token(0, ['v1'], { e2e_key: 'ff'.repeat(32) }), verifiers, 1, "the node's token is not for end-to-end use"],
  ];
  for (const [t, v, q, want] of cases) {
    const got = await DuvraE2E.verifyToken(t, v, q, now).then(() => null, (e) => e.message);
    assert.equal(got, want, JSON.stringify([t.claims.issued, q, want]));
  }
});

test('canonical gives the bytes of the node side\'s Claims::Canonical, and a token signed over those verifies', async () => {
  const { DuvraE2E } = loadScripts('e2e.js');
  const ref = lineChild(process.env.CHAT_REFERENCE);
  const at = { issued: '2026-12-17T08:00:00Z', expires: '2026-12-17T09:00:00Z' };
  const base = { node_id: 'node-1', nonce: '0123456789abcdef0123456789abcdef', measurement: 'm1', gpu: 'H100', cpu: 'tdx', devices: ['gpu-b', 'gpu-a'], class: 'confidential', ...at };
  const cases = [
    ['plain claims, devices out of order', base],
    ['an end-to-end key', { ...base, class: 'secret', e2e_key: 'ab'.repeat(32) }],
    ['an empty end-to-end key is left out', { ...base, e2e_key: '' }],
    ['no device list is null', { ...base, devices: undefined }],
    ['a null device list', { ...base, devices: null }],
    ['an empty device list', { ...base, devices: [] }],
    ['missing texts', { class: 'confidential', devices: [], ...at }],
    ['<, >, & and the line separators escaped', { ...base, node_id: '<b>&amp;</b>', gpu: 'a\u2028b\u2029c', devices: ['<x>', '&'] }],
    ['quotes, back slashes, controls; slash and DEL raw', { ...base, cpu: '"\\/\b\f\n\r\t\u0000\u001f\u007f' }],
    ['devices in UTF-8 byte order, not UTF-16 order', { ...base, devices: ['\u{1F600}', '\uff61', '\ue000', 'b', 'B', '\u00e9', '\u{10000}', '\ud7ff'] }],
    ['other characters raw', { ...base, measurement: '机密 \u00e9 \u{1F600} \ufffd \u2027\u202a' }],
    ['a fraction of a second without its trailing zeros', { ...base, issued: '2026-12-17T08:00:00.120Z', expires: '2026-12-17T09:00:00.000000001Z' }],
    ['an all-zero fraction dropped', { ...base, issued: '2026-12-17T08:00:00.000Z', expires: '2026-12-17T09:00:00.100000000Z' }],
  ];
  try {
    for (const [name, claims] of cases) {
      const answer = await ref.ask({ claims });
      assert.equal(answer.error, undefined, name);
      assert.equal(Buffer.from(DuvraE2E.canonical(claims)).toString('hex'), Buffer.from(answer.canonical, 'base64').toString('hex'), name);
    }
    // A token whose claims need every rule verifies over the node side's bytes.
    const verifier = crypto.generateKeyPairSync('ed25519');
    const nodeKey = { kem: 32, key: b64(crypto.randomBytes(32)) };
    const claims = { ...base, devices: undefined, measurement: '\u{1F600} \u2028', node_id: '<n>&', class: 'secret', e2e_key: await DuvraE2E.keyHash(nodeKey), issued: '2026-12-17T08:00:00.500Z' };
    const signed = Buffer.from((await ref.ask({ claims })).canonical, 'base64');
    const token = { claims, e2e_pub: nodeKey, sigs: [{ verifier: 'v', signature: b64(crypto.sign(null, signed, verifier.privateKey)) }] };
    const keys = { v: verifier.publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex') };
    await DuvraE2E.verifyToken(token, keys, 1, Date.parse('2026-12-17T08:30:00Z'));
  } finally {
    ref.end();
  }
});

test('Merkle roots: the empty tree, one leaf and uneven splits against an independent hash', async () => {
  const { DuvraTLog } = loadScripts('tlog.js');
  const sha = (...b) => crypto.createHash('sha256').update(Buffer.concat(b)).digest();
  const mth = (l) => l.length === 0 ? sha() : l.length === 1 ? sha(Buffer.from([0]), l[0]) : (() => {
    let k = 1; while (k * 2 < l.length) k *= 2;
    return sha(Buffer.from([1]), mth(l.slice(0, k)), mth(l.slice(k)));
  })();
  assert.equal(await DuvraTLog.rootOf([]), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(await DuvraTLog.rootOf(['']), '6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d');
  const { leaves: known, roots } = vectors.merkle;
  for (let n = 1; n <= known.length; n++) {
    assert.equal(await DuvraTLog.rootOf(known.slice(0, n).map((x) => b64(Buffer.from(x, 'hex')))), roots[n - 1], `the published root of ${n} leaves`);
  }
  for (const n of [2, 3, 5, 7, 8, 9]) {
    const leaves = Array.from({ length: n }, (_, i) => Buffer.from('entry ' + i));
    assert.equal(await DuvraTLog.rootOf(leaves.map(b64)), mth(leaves).toString('hex'), `${n} leaves`);
  }
});

// The log is the C++ stand-in (testing/tlog): its tree hash and its signatures are its own.
async function startLog(signers) {
  const child = spawnOwned(process.env.TLOG_STANDIN, ['-signers', signers.map(([name, k]) => `${name}=${seedOf(k)}`).join(',')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(Number(out.split('\n')[0])); });
    child.on('exit', (code) => reject(new Error(`tlog_standin ended with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const post = (p, body) => fetch(url + p, { method: 'POST', headers: { Authorization: 'Bearer t' }, body: JSON.stringify(body) });
  return {
    url: url + '/',
    append: async (o) => assert.equal((await post('/append', o)).status, 200),
    replace: async (list) => assert.equal((await post('/standin/entries', { entries: list.map((o) => b64(Buffer.from(JSON.stringify(o)))) })).status, 204),
    stop: () => child.kill(),
  };
}
const seedOf = (k) => k.privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32).toString('hex');
const hexKey = (k) => k.publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex');

test('the log check: a witnessed checkpoint passes; a shrunken log or a rewritten first entry is refused', async () => {
  const { DuvraTLog } = loadScripts('tlog.js');
  const log = crypto.generateKeyPairSync('ed25519'), witness = crypto.generateKeyPairSync('ed25519');
  const server = await startLog([['the-log', log], ['w1', witness]]);
  const trust = { url: server.url, origin: 'log.test', logName: 'the-log', logKey: hexKey(log), witnesses: { w1: hexKey(witness) }, witnessMin: 1 };
  try {
    const first = [{ type: 'measurement-allow', name: 'img', data: 'm1' }, { type: 'verifier-key', name: 'v1', data: 'aa' }, { type: 'relay', name: 'op-b', data: 'https://relay.test' }];
    for (const e of first) await server.append(e);
    const state = await DuvraTLog.check(trust);
    assert.deepEqual(plain(state.allowed), { m1: 'img' });
    assert.deepEqual(plain(state.verifiers), { v1: 'aa' });
    assert.deepEqual(plain(state.relays), { 'https://relay.test': 'op-b' });
    const again = (t = trust) => { DuvraTLog.forget(); return DuvraTLog.check(t).then(() => null, (e) => e.message); };
    assert.equal(await again({ ...trust, witnessMin: 2 }), 'only 1 of 2 witnesses cosigned the checkpoint');
    assert.equal(await again({ ...trust, origin: 'other.test' }), 'the checkpoint is for another log');
    assert.equal(await again({ ...trust, logKey: hexKey(witness) }), "the log's signature on the checkpoint is not valid");
    // A grown log passes and is remembered at its new size.
    await server.append({ type: 'measurement-revoke', name: 'img', data: 'm1' });
    assert.equal(await again(), null);
    await server.replace(first);
    assert.equal(await again(), 'the log is smaller than when this browser last saw it');
    await server.replace([{ ...first[0], data: 'evil' }, ...first.slice(1), { type: 'measurement-revoke', name: 'img', data: 'm1' }, { type: 'relay-revoke', data: 'https://relay.test' }]);
    assert.equal(await again(), 'the log no longer contains what this browser saw before: history was rewritten');
  } finally {
    server.stop();
  }
});

test('blind tokens: blind, sign with the mint key, finish and verify; denominations and prices', async () => {
  const { DuvraMint } = loadScripts('mint.js');
  const { privateKey } = generateKeyPair('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  const big = (s) => BigInt('0x' + Buffer.from(s, 'base64url').toString('hex'));
  const n = big(jwk.n), d = big(jwk.d);
  const key = { n: Buffer.from(jwk.n, 'base64url').toString('base64'), e: 65537 };
  const modPow = (b, e, m) => { let r = 1n; b %= m; while (e > 0n) { if (e & 1n) r = r * b % m; b = b * b % m; e >>= 1n; } return r; };
  const msg = crypto.randomBytes(32);
  const blinded = await DuvraMint.blind(key, msg);
  const signed = modPow(BigInt('0x' + Buffer.from(blinded.blinded).toString('hex')), d, n);
  const c = Buffer.from(signed.toString(16).padStart(512, '0'), 'hex');
  const sig = await DuvraMint.finalize(key, blinded, c);
  const ok = crypto.verify('sha384', Buffer.concat([blinded.prefix, msg]), { key: privateKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 48 }, Buffer.from(sig));
  assert.equal(ok, true, 'node:crypto verifies the finished signature over prefix and message');
  c[10] ^= 1;
  await assert.rejects(DuvraMint.finalize(key, blinded, c), /the mint's answer does not verify against its published key/);

  const pairs = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096].flatMap((a) => [a, a]);
  assert.deepEqual(plain(DuvraMint.splitSpread(20000)), [...pairs, 2048, 1024, 512, 32, 2]);
  assert.deepEqual(plain(DuvraMint.splitSpread(7)), [1, 1, 2, 2, 1]);
  assert.ok(DuvraMint.splitSpread(100000).every((a) => a <= 32768), 'no token above 32,768');
  const t = (...amounts) => amounts.map((amount) => ({ amount, msg: String(Math.random()) }));
  assert.deepEqual(plain(DuvraMint.choose(t(4, 2, 1), 5).map((x) => x.amount)), [4, 1]);
  assert.deepEqual(plain(DuvraMint.choose(t(8), 5).map((x) => x.amount)), [8]);
  assert.equal(DuvraMint.choose(t(2, 1), 5), null);
});

test('the trial worker finds the same nonce as an independent SHA-256', () => {
  const { DuvraPow } = loadScripts('pow.js');
  for (const s of ['', 'abc', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(200)]) {
    const h = DuvraPow.sha256(new TextEncoder().encode(s));
    const out = Buffer.alloc(32); h.forEach((w, i) => out.writeUInt32BE(w >>> 0, i * 4));
    assert.equal(out.toString('hex'), crypto.createHash('sha256').update(s).digest('hex'), s.length + ' bytes');
  }
  const zeros = (d) => { let n = 0; for (const b of d) { if (b === 0) { n += 8; continue; } return n + Math.clz32(b) - 24; } return n; };
  for (const bits of [4, 8, 12]) {
    let want = 0;
    while (zeros(crypto.createHash('sha256').update('chal:' + want).digest()) < bits) want++;
    assert.equal(DuvraPow.solve('chal', bits), String(want));
  }
});

// pow.js as the browser starts it: a worker scope that gets {challenge, bits} and posts back.
function startWorker() {
  const posted = [];
  const g = vm.createContext({ TextEncoder, postMessage: (m) => posted.push(m) });
  vm.runInContext('globalThis.WorkerGlobalScope = function WorkerGlobalScope() {}; Object.setPrototypeOf(globalThis, WorkerGlobalScope.prototype); globalThis.self = globalThis;', g);
  vm.runInContext(fs.readFileSync(path.join(UI, 'chat', 'pow.js'), 'utf8'), g, { filename: 'pow.js' });
  return (challenge, bits) => { posted.length = 0; g.onmessage({ data: { challenge, bits } }); return plain(posted); };
}

test('the trial worker posts the nonce the client\'s solveTrial finds for the same challenge and bits', async () => {
  const solve = startWorker();
  const ref = lineChild(process.env.CHAT_REFERENCE);
  try {
    for (const [challenge, bits] of [['anything', 0], ['c0ffee', 1], ['试用·挑战', 8], ['x'.repeat(60), 12], ['9f2c1e7a5b', 16]]) {
      const want = await ref.ask({ challenge, bits });
      assert.equal(want.error, undefined);
      const posted = solve(challenge, bits);
      const nonce = Number(want.nonce);
      // {tried} every 20,000 tries before the answer, then {nonce} alone.
      const tried = Array.from({ length: Math.floor(nonce / 20000) }, (_, i) => ({ tried: (i + 1) * 20000 }));
      assert.deepEqual(posted, [...tried, { nonce: want.nonce }], `${challenge} at ${bits} bits`);
    }
  } finally {
    ref.end();
  }
});
