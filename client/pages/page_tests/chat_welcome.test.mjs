// The chat page before any account and without a local model: the free trial signs the
// client in, and a "try-" tenant chats with the models of "/v1/models".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => { rig = await Rig.start(); });
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

browserTest('the free trial from the not-signed-in view, then a trial tenant chats', async () => {
  await fetch(rig.gatewayURL + '/standin/models', { method: 'POST', body: JSON.stringify({ data: [{ id: 'auto' }, { id: 'chat-default' }, { id: 'flux-image' }] }) });
  const page = await rig.open('/chat/', { allowFailing: ['/v1/account', '/v1/models'] });
  const welcome = page.locator('#welcome');
  await welcome.waitFor();
  assert.equal(await welcome.locator('a[href="/#/account"]').count(), 1);
  assert.equal(await welcome.locator('a[href="/#/local"]').count(), 1);
  await welcome.getByRole('button', { name: '不用注册，先试用' }).click();
  await page.locator('#account-entry', { hasText: '体验账户' }).waitFor();
  assert.deepEqual(await page.locator('#model-picker option').allTextContents(), ['自动（推荐）', '快速（聊天）']);
  assert.equal((await rig.gatewayRequests()).filter((r) => r.path === '/v1/trial' && r.method === 'GET').length, 1, 'the client did the sign-up, not the page');
  await page.locator('#web-switch').uncheck();
  await rig.script({ path: '/v1/chat/completions', action: 'stream', content_type: 'text/event-stream', body: 'data: {"choices":[{"delta":{"content":"试用中"}}]}\n\ndata: [DONE]\n\n' });
  await page.locator('#input').fill('你好');
  await page.locator('#input').press('Enter');
  await page.locator('.msg.assistant .body', { hasText: '试用中' }).waitFor();
  rig.expectClean(page);
  await page.context().close();
});
