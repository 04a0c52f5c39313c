// The chat page as the public chat site serves it: the page's files as the core serves them,
// put on the public gateway's stand-in (testing/peers/chat_gateway_peer.mjs) with a
// config.json that names a verifier, two relays and their key configuration. A person opens
// it with a handed key, turns on the secret and anonymous switches and chats; every call of
// secret mode goes through the relays, sealed with Oblivious HTTP, and is paid with tokens.
// The last test adds the public log (the C++ stand-in of testing/tlog) to the site.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawnOwned } from '../../../testing/pages/owned_child.mjs';
import { Rig, watchProblems } from '../../../testing/pages/rig.mjs';

const PEER = new URL('../../../testing/peers/chat_gateway_peer.mjs', import.meta.url).pathname;
const KEY = 'acct-public-key-1';
let rig, peer, peerURL, page, config;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  peer = spawnOwned(process.execPath, ['--input-type=module', '-e', fs.readFileSync(PEER, 'utf8')],
    { cwd: process.env.PEERS_DIR, stdio: ['ignore', 'pipe', 'inherit'] });
  peerURL = 'http://127.0.0.1:' + await firstLine(peer);
  const files = {};
  for (const name of ['index.html', 'app.js', 'app.css', 'e2e.js', 'tlog.js', 'mint.js', 'vault.js', 'pow.js', 'logo.svg', 'mic.js']) {
    const r = await fetch(rig.base + '/chat/' + (name === 'index.html' ? '' : name));
    assert.equal(r.status, 200, name);
    files[name] = await r.text();
  }
  const keys = await (await fetch(peerURL + '/standin/keys')).json();
  config = {
    embedded: false, gateway: '', verifiers: { v1: keys.verifier }, quorum: 1,
    relays: [peerURL + '/relay/a', peerURL + '/relay/b'], relaysIndependent: true, ohttpKeysB64: keys.config,
  };
  await post('/standin/site', { files, config });
  page = await openSite();
});
// A page of the site in a fresh browser context: its relays in listed order, its clock
// under the test's hand, its dialogs answered from `dialogs`.
async function openSite(hash = '#key=' + KEY, allowFailing = []) {
  const context = await rig.browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'zh-CN' });
  await context.addInitScript(() => { Math.random = () => 0.9999; });
  const p = await context.newPage();
  await watchProblems(context, p, ['/api/', '/relay/', '/log/', ...allowFailing]);
  await p.clock.install();
  p.on('dialog', (d) => (dialogs.shift() ? d.accept() : d.dismiss()));
  await p.goto(peerURL + '/chat/' + hash);
  if (hash) await p.locator('#input').waitFor();
  return p;
}
after(async () => {
  if (peer && peer.exitCode === null) peer.kill();
  await rig?.stop();
});
const dialogs = [];
const firstLine = (child) => new Promise((resolve, reject) => {
  readline.createInterface({ input: child.stdout }).once('line', resolve);
  child.once('exit', (code) => reject(new Error(child.spawnfile + ' ended with ' + code)));
});
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));
async function post(p, body) { const r = await fetch(peerURL + p, { method: 'POST', body: JSON.stringify(body) }); assert.equal(r.status, 200, p); }
const requests = async () => (await (await fetch(peerURL + '/standin/requests')).json()).requests;
async function say(text, p = page) {
  await p.locator('#input').fill(text);
  await p.locator('#input').press('Enter');
}
const lastAnswer = (p = page) => p.locator('.msg.assistant:not(.streaming)').last();
// The names of the relays hit since `from`, down ones marked with "!".
const hits = async (from) => (await requests()).slice(from).filter((r) => r.kind === 'relay').map((r) => r.name + (r.down ? '!' : ''));

browserTest('a secret chat on the public site, paid with anonymous tokens, through an independent relay', async () => {
  // The handed key is kept under the three names and gone from the address.
  assert.deepEqual(await page.evaluate(() => [location.hash, ...['duvra-chat-key', 'duvra-trial-key', 'tembra-trial-key'].map((k) => localStorage.getItem(k))]),
    ['', KEY, KEY, KEY]);
  await page.locator('#secret-switch').check();
  assert.ok(await page.locator('#anon-label').isVisible(), 'the mint makes anonymous payment available');
  // Topping up: the cost confirmed, then tokens for use at once.
  dialogs.push(true, true);
  await page.locator('#anon-switch').check();
  await page.locator('#notice', { hasText: '匿名额度换好了。' }).waitFor();
  assert.equal(await page.locator('#anon-balance').textContent(), ' 20000');
  const withdraw = (await requests()).filter((r) => r.kind === 'withdraw');
  assert.equal(withdraw.length, 1);
  assert.equal(withdraw[0].auth, 'Bearer ' + KEY, 'tokens are bought with the account');
  assert.equal(withdraw[0].amounts.reduce((a, b) => a + b, 0), 20000);

  const from = (await requests()).length;
  await say('你好，中继');
  await lastAnswer().locator('.body', { hasText: '机密回答：你好，中继' }).waitFor();
  assert.equal(await lastAnswer().locator('.secret-mark').textContent(),
    '端到端加密 · 已验证的机密节点 nodeabcd · 匿名付费 · 经独立中继，网关看不到你的地址');
  const seen = (await requests()).slice(from);
  const opened = seen.filter((r) => r.kind === 'ohttp');
  assert.deepEqual(opened.map((r) => [r.via, r.method, r.path.split('?')[0], r.headers.authorization || '']), [
    ['a', 'GET', '/v1/e2e/nodes', ''],
    ['a', 'GET', '/v1/attest/token/ref-node-1', ''],
    ['a', 'GET', '/v1/mint/price', ''],
    ['a', 'POST', '/v1/e2e', ''],
  ], 'every call of the anonymous secret request goes through the relay, none with the account key');
  const price = seen.find((r) => r.kind === 'price'), paid = seen.find((r) => r.kind === 'e2e');
  assert.equal(price.query.max, '2048');
  assert.equal(price.query.model, paid.model);
  assert.ok(Number(price.query.bytes) > 1024, 'the sealed envelope\'s length is priced: ' + price.query.bytes);
  assert.deepEqual({ auth: paid.auth, paid: paid.paid, max: paid.max, maxTokens: paid.maxTokens, question: paid.question },
    { auth: '', paid: [4, 1], max: '2048', maxTokens: 2048, question: '你好，中继' });
  assert.ok(!seen.some((r) => r.kind === 'account'), 'no look at the account after an anonymous request');
  assert.equal(await page.locator('#anon-balance').textContent(), ' 19995');
  fs.mkdirSync(rig.out, { recursive: true });
  await page.screenshot({ path: path.join(rig.out, 'chat-public-anonymous.png') });
  rig.expectClean(page);
});

browserTest('the relay pool: a relay that is down rests for 60 seconds, all down gives the message', async () => {
  const answered = (text) => lastAnswer().locator('.body', { hasText: '机密回答：' + text }).waitFor();
  // One request with the relays named in `down` answering 502, until `done`; the relays hit.
  const round = async (text, down, done = () => answered(text)) => {
    await post('/standin/relays', { down });
    const from = (await requests()).length;
    await say(text);
    await done();
    return hits(from);
  };
  // Three calls a request once the node's token is known (nodes, price, the request): the
  // first one finds relay a down and moves on to b.
  assert.deepEqual(await round('一', ['a']), ['a!', 'b', 'b', 'b']);
  assert.deepEqual(await round('二', ['a']), ['b', 'b', 'b'], 'a relay marked down is skipped');
  await page.clock.fastForward(61000);
  assert.deepEqual(await round('三', []), ['a', 'a', 'a'], 'after 60 seconds it is tried again');

  const balance = await page.locator('#anon-balance').textContent();
  assert.deepEqual(await round('四', ['a', 'b'], () => page.locator('#failure', { hasText: '所有中继都连不上：the relay answered 502' }).waitFor()), ['a!', 'b!']);
  await page.screenshot({ path: path.join(rig.out, 'chat-public-relays-down.png') });
  // With every relay resting, all are tried again; the first that answers carries it.
  await post('/standin/relays', { down: [] });
  const from = (await requests()).length;
  await page.locator('#failure button', { hasText: '重试' }).click();
  await answered('四');
  assert.deepEqual(await hits(from), ['a', 'a', 'a']);
  assert.notEqual(await page.locator('#anon-balance').textContent(), balance, 'the retried answer was paid');
  rig.expectClean(page);
});

browserTest('tokens of a refused request: given back, unless the mint calls them invalid', async () => {
  const balance = async () => Number(await page.locator('#anon-balance').textContent());
  for (const [status, answer, kept] of [
    [503, { error: 'busy' }, true],
    [402, { error: 'out of credit' }, true],
    [402, { error: 'invalid_tokens' }, false],
  ]) {
    const before = await balance();
    await post('/standin/e2e', { status, body: answer });
    const from = (await requests()).length;
    await say('退回' + status);
    await page.locator('#failure', { hasText: '（' + status + '：' + answer.error + '）' }).waitFor();
    const sent = (await requests()).slice(from).find((r) => r.kind === 'e2e');
    assert.equal(sent.scripted, status, 'the request went out with its tokens');
    const worth = sent.offered.reduce((x, y) => x + y, 0);
    assert.ok(worth >= 5, 'the price is paid: ' + sent.offered);
    assert.equal(await balance(), kept ? before : before - worth, JSON.stringify(answer));
  }
  rig.expectClean(page);
});

browserTest('anonymous shortfalls: tokens still waiting, too few tokens, no fitting denominations', async () => {
  // A fresh wallet whose tokens wait 10 to 60 minutes.
  await page.evaluate(() => localStorage.removeItem('duvra-wallet'));
  await page.reload();
  await page.locator('#input').waitFor();
  assert.ok(await page.locator('#anon-switch').isChecked(), 'the switch is kept');
  await page.locator('#anon-switch').uncheck();
  dialogs.push(true, false);
  await page.locator('#anon-switch').check();
  await page.locator('#notice', { hasText: '匿名额度换好了。' }).waitFor();
  assert.equal(await page.locator('#anon-balance').textContent(), ' 0（另有 20000 待生效）');
  await say('等一等');
  const waiting = await page.locator('#failure').textContent();
  const minutes = Number(/约 (\d+) 分钟后/.exec(waiting)?.[1]);
  assert.ok(minutes >= 10 && minutes <= 60, waiting);
  assert.match(waiting, /^匿名额度还没生效（约 \d+ 分钟后）。可以先关掉“匿名付费”用账户付，或等一等。/);

  await page.clock.fastForward(61 * 60000);
  await post('/standin/price', { units: 30000 });
  const from = (await requests()).length;
  await page.locator('#failure button', { hasText: '重试' }).click();
  await page.locator('#failure', { hasText: '匿名额度不够（这次要 30000），点“匿名付费”再取一些。' }).waitFor();
  assert.ok(!(await requests()).slice(from).some((r) => r.kind === 'e2e'), 'nothing is sent unpaid');
  assert.equal(await page.locator('#anon-balance').textContent(), ' 20000', 'no token left the wallet');

  // Two tokens of 2 are worth more than a price of 3 but cannot make it up.
  await page.evaluate(() => localStorage.setItem('duvra-wallet', JSON.stringify({ epoch: 'epoch-7', tokens: [2, 2].map((amount, i) => ({ amount, msg: 'm' + i, prefix: 'p', sig: 's', ready: 0 })) })));
  await page.reload();
  await page.locator('#input').waitFor();
  await post('/standin/price', { units: 3 });
  await say('凑不齐');
  await page.locator('#failure', { hasText: '匿名额度的面额不够凑出这次的价格，请再取一些。' }).waitFor();
  assert.equal(await page.locator('#anon-balance').textContent(), ' 4');
  await post('/standin/price', { units: 5 });
  rig.expectClean(page);
});

// The mint key set's hash as the log records it: label, epoch, then each amount's key.
function keySetHash(set) {
  const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
  const parts = [Buffer.from('tembra-mint-keyset/v1\0' + set.epoch + '\0')];
  for (const a of Object.keys(set.keys).map(Number).sort((x, y) => x - y)) parts.push(u32(a), u32(set.keys[a].e), Buffer.from(set.keys[a].n, 'base64'));
  return crypto.createHash('sha256').update(Buffer.concat(parts)).digest('hex');
}

browserTest('the public log: its relays join the pool and its mark shows; what disagrees with it stops secret mode or anonymous payment', async () => {
  const signer = crypto.generateKeyPairSync('ed25519');
  const seed = signer.privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32).toString('hex');
  const log = spawnOwned(process.env.TLOG_STANDIN, ['-signers', 'the-log=' + seed], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const logURL = 'http://127.0.0.1:' + await firstLine(log);
    await post('/standin/log', { url: logURL });
    const append = async (e) => assert.equal((await fetch(logURL + '/append', { method: 'POST', headers: { Authorization: 'Bearer t' }, body: JSON.stringify(e) })).status, 200);
    const keys = await (await fetch(peerURL + '/standin/keys')).json();
    const good = {
      verifier: { type: 'verifier-key', name: 'v1', data: keys.verifier },
      measurement: { type: 'measurement-allow', name: 'img', data: 'm-1' },
      ohttp: { type: 'ohttp-key', name: '', data: Buffer.from(keys.config, 'base64').toString('hex') },
      mint: { type: 'mint-keyset', name: 'epoch-7', data: keySetHash(await (await fetch(peerURL + '/v1/mint/keys')).json()) },
    };
    for (const e of [...Object.values(good), { type: 'gateway-operator', name: 'gw-op', data: '' }, { type: 'relay', name: 'other-op', data: peerURL + '/relay/c' }]) await append(e);
    await post('/standin/site', { config: {
      embedded: false, gateway: '', verifiers: { v1: keys.verifier }, quorum: 1, relays: [peerURL + '/relay/a'], relaysIndependent: false,
      log: { url: peerURL + '/log', origin: 'log.test', logName: 'the-log', logKey: signer.publicKey.export({ format: 'der', type: 'spki' }).subarray(12).toString('hex'), witnesses: {}, witnessMin: 0, ohttpKeysB64: keys.config },
    } });
    const p = await openSite();
    await p.locator('#secret-switch').check();
    dialogs.push(true, true);
    await p.locator('#anon-switch').check();
    await p.locator('#notice', { hasText: '匿名额度换好了。' }).waitFor();
    const mark = () => lastAnswer(p).locator('.secret-mark').textContent();
    const ask = async (text, down) => {
      await post('/standin/relays', { down });
      const from = (await requests()).length;
      await say(text, p);
      await lastAnswer(p).locator('.body', { hasText: '机密回答：' + text }).waitFor();
      return hits(from);
    };
    // The configured relay is down: the log's relay, of another operator than the gateway's, carries it.
    assert.deepEqual(await ask('日志一', ['a']), ['a!', 'c', 'c', 'c', 'c']);
    assert.equal(await mark(), '端到端加密 · 已验证的机密节点 nodeabcd · 匿名付费 · 经独立中继，网关看不到你的地址 · 公开日志已核对');
    await p.clock.fastForward(61000);
    assert.deepEqual(await ask('日志二', []), ['a', 'a', 'a']);
    assert.equal(await mark(), '端到端加密 · 已验证的机密节点 nodeabcd · 匿名付费 · 公开日志已核对', 'a configured relay not called independent does not hide the sender');

    // Each entry makes the log disagree; after its message it is put right. A verified log is
    // reused for 300 seconds, so the clock moves past that each time.
    for (const [entry, fix, message] of [
      [{ type: 'mint-keyset', name: 'epoch-7', data: '00'.repeat(32) }, good.mint, '铸币公钥和公开日志里记的不一致，不使用匿名付费。'],
      [{ type: 'ohttp-key', name: '', data: 'ab' }, good.ohttp, '公开日志核对失败：中继用的网关公钥和日志里的不一致，不使用机密模式。'],
      [{ type: 'verifier-key', name: 'v1', data: 'cd'.repeat(32) }, good.verifier, '公开日志核对失败：验证器 v1 的公钥和日志里的不一致，不使用机密模式。'],
      [{ type: 'measurement-revoke', name: 'img', data: 'm-1' }, good.measurement, '没有通过验证的机密节点：the log does not allow this node\'s software'],
      [null, null, '公开日志核对失败，不使用机密模式：the log did not answer (502)'],
    ]) {
      if (entry) await append(entry); else await post('/standin/log', { url: 'http://127.0.0.1:1' });
      await p.clock.fastForward(301000);
      const from = (await requests()).length;
      await say('不该发出', p);
      await p.locator('#failure', { hasText: message }).waitFor();
      assert.ok(!(await requests()).slice(from).some((r) => r.kind === 'e2e' || r.kind === 'spend'), 'nothing is sent: ' + message);
      if (entry) await append(fix); else await post('/standin/log', { url: logURL });
    }
    await p.clock.fastForward(301000);
    assert.deepEqual(await ask('日志三', []), ['a', 'a', 'a']);
    await p.screenshot({ path: path.join(rig.out, 'chat-public-log.png') });
    rig.expectClean(p);
  } finally {
    log.kill();
  }
});

browserTest('the free trial on the public site: the puzzle solved in the page, its key kept, the trial\'s models offered', async () => {
  await post('/standin/site', { config });
  // Without a key the account and the models answer 401 until the trial's key is kept.
  const p = await openSite('', ['/v1/account', '/v1/models']);
  await p.locator('#welcome button', { hasText: '不用注册，先试用' }).click();
  await p.locator('#input').waitFor();
  const trial = (await requests()).filter((r) => r.kind === 'trial');
  assert.deepEqual(trial.map((r) => r.ok), [true], 'the gateway found the nonce right');
  const key = await p.evaluate(() => localStorage.getItem('duvra-chat-key'));
  assert.match(key, /^try-[0-9a-f]{12}$/);
  assert.deepEqual(await p.evaluate(() => ['duvra-trial-key', 'tembra-trial-key'].map((k) => localStorage.getItem(k))), [key, key]);
  assert.equal((await p.locator('#account-entry').textContent()).startsWith('体验账户'), true);
  assert.deepEqual(await p.locator('#model-picker option').allTextContents(), ['快速（聊天）', 'Qwen3 4B']);
  await p.screenshot({ path: path.join(rig.out, 'chat-public-trial.png') });
  rig.expectClean(p);
});
