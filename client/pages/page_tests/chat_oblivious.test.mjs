// The chat page's Oblivious HTTP client and its anonymous-payment wallet in Chromium, on the
// scripts as the core serves them, against the public gateway's stand-in on independent
// code (testing/peers/chat_gateway_peer.mjs): a relay and gateway that open the request
// with @hpke/core, and a mint that signs blindly and checks spent tokens with node:crypto.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawnOwned } from '../../../testing/pages/owned_child.mjs';
import { Rig, watchProblems } from '../../../testing/pages/rig.mjs';
import { generateKeyPair } from '../../../testing/peers/key_pair.mjs';

const PEER = new URL('../../../testing/peers/chat_gateway_peer.mjs', import.meta.url).pathname;
let rig, peer, peerURL, page;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  peer = spawnOwned(process.execPath, ['--input-type=module', '-e', fs.readFileSync(PEER, 'utf8')],
    { cwd: process.env.PEERS_DIR, stdio: ['ignore', 'pipe', 'inherit'] });
  peerURL = 'http://127.0.0.1:' + await new Promise((resolve, reject) => {
    readline.createInterface({ input: peer.stdout }).once('line', resolve);
    peer.once('exit', (code) => reject(new Error('the gateway peer ended with ' + code)));
  });
  // The public site's scripts are the ones the core serves; the page that runs them lives
  // on the gateway's own address, as the public chat site reaches its relay and mint.
  const scripts = [];
  for (const name of ['e2e.js', 'mint.js']) {
    const r = await fetch(rig.base + '/chat/' + name);
    assert.equal(r.status, 200, name);
    scripts.push(await r.text());
  }
  const context = await rig.browser.newContext({ viewport: { width: 900, height: 700 }, locale: 'zh-CN' });
  page = await context.newPage();
  await watchProblems(context, page, ['/relay', '/v1/e2e']);
  await page.goto(peerURL + '/');
  for (const content of scripts) await page.addScriptTag({ content });
});
after(async () => {
  if (peer && peer.exitCode === null) peer.kill();
  await rig?.stop();
});
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));
const requests = async (kind) => (await (await fetch(peerURL + '/standin/requests')).json()).requests.filter((r) => r.kind === kind);
const answerNext = (a) => fetch(peerURL + '/standin/ohttp', { method: 'POST', body: JSON.stringify(a) });
const mintNext = (s) => fetch(peerURL + '/standin/mint', { method: 'POST', body: JSON.stringify(s) });
const shown = [];
const show = (line) => { shown.push(line); return page.evaluate((lines) => { document.body.style.font = '15px sans-serif'; document.body.innerText = lines.join('\n'); }, shown); };

browserTest('Oblivious HTTP: the key configuration, the sealed binary request, the streamed answer and its faults', async () => {
  const { config } = await (await fetch(peerURL + '/standin/keys')).json();
  const gateway = Buffer.from(config, 'base64').subarray(2);
  const entry = (b) => Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]);
  const p256 = Buffer.concat([Buffer.from([9, 0x00, 0x10]), Buffer.alloc(65, 4), Buffer.from([0, 4, 0, 1, 0, 1])]);
  const short = Buffer.concat([Buffer.from([8, 0x00, 0x20]), Buffer.alloc(33, 1)]);
  const decoyed = Buffer.concat([entry(p256), entry(short), entry(gateway)]).toString('base64');
  const parsed = await page.evaluate((lists) => lists.map((b) => {
    try { const c = DuvraE2E.parseKeyConfig(b); return { id: c.keyID, key: Array.from(c.publicKey) }; } catch (e) { return e.message; }
  }), [config, decoyed, Buffer.concat([entry(p256), entry(short)]).toString('base64'), '']);
  const want = { id: 0x2a, key: Array.from(gateway.subarray(3, 35)) };
  assert.deepEqual(parsed, [want, want, 'no usable Oblivious HTTP key configuration', 'no usable Oblivious HTTP key configuration']);

  // One request in the browser, read to its end; {status, headers, text} or the error.
  const run = (opts) => page.evaluate(async ([opts, relay, keyConfig]) => {
    try {
      const r = await DuvraE2E.ohttpFetch({ relay, keyConfig, authority: 'gateway.test', method: 'POST', ...opts });
      const out = { status: r.status, headers: r.headers, text: null, parts: [] };
      if (r.body) {
        const reader = r.body.getReader(), dec = new TextDecoder();
        out.text = '';
        for (;;) {
          const c = await reader.read();
          if (c.done) break;
          out.text += dec.decode(c.value);
          out.parts.push(dec.decode(c.value));
          // A held answer waits for its final frame until the first part is here.
          if (opts.release && out.parts.length === 1) await fetch('/standin/release', { method: 'POST' });
        }
      }
      return out;
    } catch (e) { return { error: e.message }; }
  }, [opts, peerURL + '/relay', decoyed]);

  // Bodies that need one-, two- and four-byte lengths, a Chinese one among them.
  for (const body of ['', JSON.stringify({ model: 'm', messages: [{ role: 'user', content: '你好，网关' }] }), 'x'.repeat(20000)]) {
    await answerNext({ status: 200, headers: { 'content-type': 'text/event-stream', 'x-trace': 'a1' }, chunks: ['data: 一', '二\n\n'] });
    const got = await run({ path: '/v1/chat/completions', headers: { 'Content-Type': 'application/json', 'X-Duvra-Model': 'm' }, body });
    assert.deepEqual(got, { status: 200, headers: { 'content-type': 'text/event-stream', 'x-trace': 'a1' }, text: 'data: 一二\n\n', parts: got.parts });
    const seen = (await requests('ohttp')).at(-1);
    assert.deepEqual({ ...seen, body: seen.body.length }, {
      kind: 'ohttp', header: '2a002000010001', method: 'POST', scheme: 'https', authority: 'gateway.test', path: '/v1/chat/completions',
      headers: { 'content-type': 'application/json', 'x-duvra-model': 'm' }, body: body.length, rest: 0,
    });
    assert.equal(seen.body, body);
  }
  // The body's parts come as the gateway sends them: the first before the last is written.
  await answerNext({ mode: 'hold', chunks: ['前', '后'] });
  const held = await run({ path: '/v1/x', body: '{}', release: true });
  assert.deepEqual(held.parts, ['前', '后']);
  await answerNext({ status: 204, headers: {} });
  assert.deepEqual(await run({ path: '/v1/none' }), { status: 204, headers: {}, text: null, parts: [] });
  await show('Oblivious HTTP: ' + held.parts.join(' → ') + ' · 204 without a body');

  // "extra": a frame after the final one, sent only once the page has read the final one.
  for (const [mode, error, chunks = ['a', 'b']] of [
    ['down', 'the relay answered 502'],
    ['type', 'the relay answered 200'],
    ['big', 'bad chunk from the gateway'],
    ['tamper', 'a part of the answer failed authentication'],
    ['cut', 'the answer was cut short'],
    ['extra', 'data after the final frame', ['a']],
  ]) {
    await answerNext({ mode, chunks });
    assert.deepEqual(await run({ path: '/v1/x', body: '{}', release: mode === 'extra' }), { error }, mode);
    await show(mode + ': ' + error);
  }
  rig.expectClean(page);
});

browserTest('the wallet: withdraw blind tokens, pay and be refused a spent one, the mint\'s faults, export', async () => {
  // The wallet in the browser against the mint: `steps` run in order, each giving its result.
  const wallet = (steps) => page.evaluate(async ([steps]) => {
    const keys = await (await fetch('/v1/mint/keys')).json();
    const post = (ask) => fetch('/v1/mint/withdraw', { method: 'POST', headers: { Authorization: 'Bearer acct-key', 'Content-Type': 'application/json' }, body: JSON.stringify(ask) }).then((r) => r.json());
    const w = DuvraMint.Wallet.load(keys.epoch), out = [];
    const spend = (tokens) => fetch('/v1/e2e', { method: 'POST', headers: { 'X-Duvra-Tokens': w.wire(tokens), 'X-Duvra-Max-Tokens': '2048' }, body: '{}' })
      .then(async (r) => ({ status: r.status, body: await r.json() }));
    const now = Date.now();
    for (const s of steps) {
      if (s.withdraw !== undefined) {
        // The promise form: a fault before the post must reject, not throw.
        out.push(await w.withdraw(keys.keys, s.withdraw, post, s.immediate).then(
          (t) => ({ amounts: t.map((x) => x.amount), waits: t.map((x) => (x.ready - now) / 60000) }), (e) => e.message));
      } else if (s.pay !== undefined) {
        const taken = w.take(s.pay);
        out.push(taken && { amounts: taken.map((t) => t.amount), first: await spend(taken), again: await spend(taken) });
      } else if (s.forged) {
        const t = w.take(1);
        out.push((await spend([{ ...t[0], msg: btoa('another message of 32 bytes!!!!!') }])).status);
        w.giveBack(t);
      } else if (s.balance) {
        out.push({ balance: w.balance(), pending: w.pending(), stored: JSON.parse(localStorage.getItem('duvra-wallet')).tokens.length, held: w.tokens.length });
      } else if (s.export) {
        const text = w.exportText(), other = new DuvraMint.Wallet(keys.epoch), stranger = new DuvraMint.Wallet('another epoch');
        let refused;
        try { stranger.importText(text); } catch (e) { refused = e.message; }
        out.push({ added: other.importText(text), again: other.importText(text), refused, elsewhere: DuvraMint.Wallet.load('another epoch').tokens.length });
      } else if (s.brokenStorage) {
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = () => { throw new Error('quota'); };
        const t = await w.withdraw(keys.keys, 3, post, true);
        Storage.prototype.setItem = setItem;
        out.push({ kept: t.length, balance: w.balance() });
      }
    }
    return out;
  }, [steps]);

  const [first, mid] = await wallet([{ withdraw: 20 }, { balance: true }]);
  assert.deepEqual(first.amounts, [1, 1, 2, 2, 4, 4, 4, 2]);
  assert.ok(first.waits.every((m) => m >= 10 && m < 61), 'each token waits 10 to 60 minutes: ' + first.waits);
  assert.deepEqual(mid, { balance: 0, pending: 20, stored: 8, held: 8 });
  const asked = (await requests('withdraw')).at(-1);
  assert.deepEqual(asked, { kind: 'withdraw', auth: 'Bearer acct-key', amounts: first.amounts });

  // Waiting tokens are not spent; of the tokens for immediate use, 5 units are paid exactly.
  const [none, now, paid, forged, after] = await wallet([{ pay: 5 }, { withdraw: 7, immediate: true }, { pay: 5 }, { forged: true }, { balance: true }]);
  assert.equal(none, null);
  assert.deepEqual(now.amounts, [1, 1, 2, 2, 1]);
  assert.ok(now.waits.every((m) => m < 1), 'ready at once: ' + now.waits);
  assert.deepEqual(paid.amounts, [2, 2, 1], 'largest first, each not above what is still owed');
  assert.deepEqual(paid.first, { status: 200, body: { paid: 5 } }, 'the mint\'s own RSA-PSS accepts the finished tokens');
  assert.deepEqual(paid.again, { status: 402, body: { error: 'invalid_tokens' } }, 'a spent token is refused');
  assert.equal(forged, 402);
  assert.deepEqual(after, { balance: 2, pending: 20, stored: 10, held: 10 });
  const spends = await requests('spend');
  assert.deepEqual(spends[0], { kind: 'spend', max: '2048', auth: '', amounts: [2, 2, 1] }, 'no account key beside the tokens');
  await show('wallet: 20 units waiting, 7 for now; paid 5 with 2+2+1, the same tokens again: 402');

  for (const [setup, error] of [
    [{ drop: 4 }, 'the mint has no token of 4'],
    [{ withdraw: 'short' }, 'wrong number of signatures'],
    [{ withdraw: 'swap' }, 'signature for another amount'],
    [{ withdraw: 'forge' }, 'the mint\'s answer does not verify against its published key'],
  ]) {
    await mintNext(setup);
    const [got, left] = await wallet([{ withdraw: 20 }, { balance: true }]);
    assert.equal(got, error, JSON.stringify(setup));
    assert.deepEqual(left, after, 'a failed withdrawal leaves the wallet as it was');
    await show(JSON.stringify(setup) + ': ' + error);
  }
  await mintNext({});
  // A key whose modulus cannot hold the SHA-384 encoding is refused before anything is sent.
  const small = generateKeyPair('rsa', { modulusLength: 512 }).publicKey.export({ format: 'jwk' });
  assert.equal(await page.evaluate((n) => DuvraMint.blind({ n, e: 65537 }, new Uint8Array(32)).then(() => null, (e) => e.message),
    Buffer.from(small.n, 'base64url').toString('base64')), 'key too small');

  const [exported, broken] = await wallet([{ export: true }, { brokenStorage: true }]);
  assert.deepEqual(exported, { added: 10, again: 0, refused: 'these tokens are from another mint key set', elsewhere: 0 });
  assert.deepEqual(broken, { kept: 3, balance: 5 }, 'tokens stay in memory when storage fails');
  rig.expectClean(page);
  fs.mkdirSync(rig.out, { recursive: true });
  await page.screenshot({ path: path.join(rig.out, 'chat-oblivious.png') });
});
