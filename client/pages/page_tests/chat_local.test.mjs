// The chat page with no account and no network: the tiny model on the real llama-server
// answers, the conversation is kept in the browser under the local tenant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => {
  rig = await Rig.start();
  rig?.placeLocalModel('tiny-llama');
});
after(async () => { await rig?.stop(); });
// Answers that local-only mode expects: no account.
const EXPECTED = ['/v1/account'];
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

// Every record of the page's database as [key, value].
const records = (page, store = 'chats') => page.evaluate((store) => new Promise((resolve, reject) => {
  const r = indexedDB.open('duvra-chat', 1);
  r.onsuccess = () => {
    const out = [];
    const c = r.result.transaction(store).objectStore(store).openCursor();
    c.onsuccess = () => { if (!c.result) return resolve(out); out.push([c.result.key, c.result.value]); c.result.continue(); };
    c.onerror = () => reject(c.error);
  };
  r.onerror = () => reject(r.error);
}), store);

browserTest('local only: the local model answers, the conversation is kept and listed after a reload', async () => {
  const page = await rig.open('/chat/', { allowFailing: EXPECTED });
  await page.locator('#account-entry').getByText('本机').waitFor();
  assert.equal(await page.locator('#hint').textContent(), '在这台电脑上运行，不联网也能用。');
  assert.equal(await page.locator('#web-switch').isVisible(), false);
  assert.equal(await page.locator('#secret-label').isVisible(), false, 'no verifiers inside the client');
  assert.equal(await page.locator('#model-picker').inputValue(), 'tiny-llama');

  const words = '请用一句话介绍一下你自己，并且说说今天适合做什么事情';
  await page.locator('#input').fill(words);
  await page.locator('#input').press('Enter');
  const answer = page.locator('.msg.assistant:not(.streaming) .body');
  await answer.waitFor({ timeout: 120_000 });
  assert.ok((await answer.textContent()).trim().length > 0, "llama-server's answer is in the log");
  assert.equal(await page.locator('.msg.assistant .meta .model').textContent(), 'tiny-llama（本机）');
  const calls = (await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions');
  assert.deepEqual(calls, [], 'nothing went to the network');

  await page.waitForFunction(() => document.querySelector('#chat-list .entry'));
  const stored = await records(page);
  assert.equal(stored.length, 1);
  assert.match(stored[0][0], /^local\/[0-9a-f]{20}$/);
  assert.equal(stored[0][1].title, words.slice(0, 28));
  assert.deepEqual(stored[0][1].messages.map((m) => m.role), ['user', 'assistant']);

  await page.reload();
  await page.locator('#chat-list .group').first().waitFor();
  assert.deepEqual(await page.locator('#chat-list .group').allTextContents(), ['今天']);
  assert.equal(await page.locator('#chat-list .entry a').first().getAttribute('title'), words.slice(0, 28));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('local only under the tenant last signed in: its conversations are still listed', async () => {
  const page = await rig.open('/chat/', { allowFailing: EXPECTED });
  await page.locator('#account-entry').getByText('本机').waitFor();
  await page.evaluate(() => new Promise((resolve, reject) => {
    localStorage.setItem('duvra-chat-tenant', 'acct-earlier');
    const r = indexedDB.open('duvra-chat', 1);
    r.onsuccess = () => {
      const t = r.result.transaction('chats', 'readwrite');
      t.objectStore('chats').put({ id: 'ab'.repeat(10), title: '联网时的对话', messages: [{ role: 'user', content: 'hi', t: 1 }], pinned: false, updated: Date.now() }, 'acct-earlier/' + 'ab'.repeat(10));
      t.oncomplete = resolve; t.onerror = () => reject(t.error);
    };
  }));
  await page.reload();
  await page.locator('#chat-list .entry a', { hasText: '联网时的对话' }).waitFor();
  assert.equal(await page.locator('#account-entry').textContent().then((t) => t.startsWith('本机')), true);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the error reporter sends a chat-ui report for the desktop app, once per message', async () => {
  const page = await rig.open('/chat/', { allowFailing: EXPECTED });
  await page.locator('#input').waitFor();
  const reports = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/client-error')) reports.push(JSON.parse(r.postData())); });
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/client-error'));
  await page.evaluate(() => { for (let i = 0; i < 2; i++) setTimeout(() => { throw new Error('broken on purpose'); }, 0); });
  await posted;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(reports.length, 1, 'the same code and message go once');
  const body = reports[0];
  assert.deepEqual([body.component, body.severity, body.code, body.app, body.route], ['chat-ui', 'error', 'JS_ERROR', 'tembra-desktop', '/chat/']);
  assert.match(body.message, /broken on purpose/);
  await page.context().close();
});
