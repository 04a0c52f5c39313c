// The chat page as the public chat site serves it: the page's files as the core serves them,
// put on the public gateway's stand-in (testing/peers/chat_gateway_peer.mjs) with a
// config.json that names a verifier, two relays and their key configuration. A person opens
// it with a handed key, turns on the secret and anonymous switches and chats; every call of
// secret mode goes through the relays, sealed with Oblivious HTTP, and is paid with tokens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { Rig, watchProblems } from '../../../testing/pages/rig.mjs';

const PEER = new URL('../../../testing/peers/chat_gateway_peer.mjs', import.meta.url).pathname;
const KEY = 'acct-public-key-1';
let rig, peer, peerURL, page;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  peer = spawn(process.execPath, ['--input-type=module', '-e', fs.readFileSync(PEER, 'utf8')],
    { cwd: process.env.PEERS_DIR, stdio: ['ignore', 'pipe', 'inherit'] });
  peerURL = 'http://127.0.0.1:' + await new Promise((resolve, reject) => {
    readline.createInterface({ input: peer.stdout }).once('line', resolve);
    peer.once('exit', (code) => reject(new Error('the gateway peer ended with ' + code)));
  });
  const files = {};
  for (const name of ['index.html', 'app.js', 'app.css', 'e2e.js', 'tlog.js', 'mint.js', 'vault.js', 'logo.svg']) {
    const r = await fetch(rig.base + '/chat/' + (name === 'index.html' ? '' : name));
    assert.equal(r.status, 200, name);
    files[name] = await r.text();
  }
  const keys = await (await fetch(peerURL + '/standin/keys')).json();
  const config = {
    embedded: false, gateway: '', verifiers: { v1: keys.verifier }, quorum: 1,
    relays: [peerURL + '/relay/a', peerURL + '/relay/b'], relaysIndependent: true, ohttpKeysB64: keys.config,
  };
  await post('/standin/site', { files, config });
  const context = await rig.browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'zh-CN' });
  // The pool is tried in random order; a random source near 1 leaves it in its listed order.
  await context.addInitScript(() => { Math.random = () => 0.9999; });
  page = await context.newPage();
  await watchProblems(context, page, ['/api/', '/relay/']);
  // The page's clock runs as usual until a test moves it on.
  await page.clock.install();
  page.on('dialog', (d) => (dialogs.shift() ? d.accept() : d.dismiss()));
  await page.goto(peerURL + '/chat/#key=' + KEY);
  await page.locator('#input').waitFor();
});
after(async () => {
  if (peer && peer.exitCode === null) peer.kill();
  await rig?.stop();
});
const dialogs = [];
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));
async function post(p, body) { const r = await fetch(peerURL + p, { method: 'POST', body: JSON.stringify(body) }); assert.equal(r.status, 200, p); }
const requests = async () => (await (await fetch(peerURL + '/standin/requests')).json()).requests;
async function say(text) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
}
const lastAnswer = () => page.locator('.msg.assistant:not(.streaming)').last();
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

browserTest('anonymous shortfalls: tokens still waiting, too few tokens', async () => {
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
  await post('/standin/price', { units: 5 });
  rig.expectClean(page);
});
