// The Spaces view: templates, a space's page running in the preview frame with its state
// kept by the client, the schedule and pin controls, messages from frames that are not the
// shown space, and the model's rewrite of a page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

const chat = (content) => ({ object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content } }] });
// The frame of the shown space, once its page has replaced the preview's own.
async function spaceFrame(page, marker) {
  await page.frameLocator('iframe.space-page').locator(marker).waitFor();
  return page.frames().find((f) => f.url().endsWith('/console/preview.html'));
}

browserTest('a kanban space from its template keeps an item through a reload; schedule and pin show in the list', async () => {
  const page = await rig.open('/#/spaces');
  const templates = page.locator('button.template');
  await templates.first().waitFor();
  assert.deepEqual(await templates.allInnerTexts(), ['📰 每日简报板', '✅ 项目与任务看板', '⚡ 算力与资产追踪板', '✨ 一句话自由生成']);
  // The name is asked in the page's own dialog: Esc leaves it and makes nothing.
  const kanban = page.getByRole('button', { name: '✅ 项目与任务看板' });
  await kanban.click();
  const ask = page.getByRole('dialog', { name: '新建空间' });
  const name = ask.getByLabel('空间名称');
  assert.equal(await name.inputValue(), '项目与任务看板');
  assert.ok(await name.evaluate((n) => n === document.activeElement));
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'detached' });
  assert.ok(await kanban.evaluate((b) => b === document.activeElement), 'the focus is back on the template');
  const created = page.waitForRequest((r) => r.url().endsWith('/api/spaces') && r.method() === 'POST');
  await kanban.click();
  await name.press('Enter');
  assert.deepEqual((await created).postDataJSON(), { name: '项目与任务看板', template: 'kanban', pinned: true, schedule: 'always' });

  const frame = page.frameLocator('iframe.space-page');
  await frame.locator('#t').fill('写周报');
  const saved = page.waitForResponse((r) => r.url().endsWith('/state') && r.request().method() === 'PUT');
  await frame.getByRole('button', { name: '添加' }).click();
  assert.equal((await saved).status(), 200);
  await page.reload();
  await frame.locator('li .text', { hasText: '写周报' }).waitFor();
  // The page's script ran inside the frame only: the shell page has no such list.
  assert.equal(await page.locator('#list').count(), 0);

  const mark = page.locator('.space-list .space-mark');
  assert.equal(await mark.innerText(), '📌');
  for (const [act, body, shown] of [
    [() => page.getByRole('button', { name: '取消置顶' }).click(), { pinned: false }, ''],
    [() => page.getByLabel('显示日程').selectOption('weekday'), { schedule: 'weekday' }, '工作日'],
    [() => page.getByRole('button', { name: '置顶', exact: true }).click(), { pinned: true }, '📌'],
  ]) {
    const put = page.waitForRequest((r) => /\/api\/spaces\/spc-[0-9a-f]{12}$/.test(r.url()) && r.method() === 'PUT');
    await act();
    assert.deepEqual((await put).postDataJSON(), body);
    await page.waitForFunction((t) => document.querySelector('.space-list .space-mark')?.textContent === t, shown);
  }
  await frame.locator('li .text', { hasText: '写周报' }).waitFor();
  console.log('screenshot:', await rig.screenshot(page, 'space'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('state messages are answered for the shown frame only, and not while a space loads', async () => {
  const page = await rig.open('/#/spaces');
  const shown = await spaceFrame(page, 'li .text');
  const reads = [];
  page.on('request', (r) => { if (r.url().endsWith('/state') && r.method() === 'GET') reads.push(r.url()); });
  await page.evaluate(() => {
    const f = document.createElement('iframe');
    f.id = 'stranger'; f.src = '/console/preview.html';
    f.setAttribute('sandbox', 'allow-scripts');
    document.body.appendChild(f);
    return new Promise((r) => f.addEventListener('load', r));
  });
  const stranger = page.frames().find((f) => f !== shown && f.url().endsWith('/console/preview.html'));
  const post = (from) => from.evaluate(() => parent.postMessage({ type: 'tembra-space:get-state' }, '*'));
  await post(stranger);
  const answer = await shown.evaluate(() => new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.data && e.data.type === 'tembra-space:state') resolve(e.data.state); });
    parent.postMessage({ type: 'tembra-space:get-state' }, '*');
  }));
  assert.deepEqual(answer.items.map((i) => i.text), ['写周报']);
  assert.equal(reads.length, 1, "only the shown space's read");

  // The stranger asks while the space is being loaded again.
  let release, held;
  const gate = new Promise((r) => { release = r; });
  const holding = new Promise((r) => { held = r; });
  await page.route(/\/api\/spaces\/spc-[0-9a-f]{12}$/, async (route) => { held(); await gate; await route.continue(); });
  await page.locator('.space-list a').first().click();
  await holding;
  await post(stranger);
  release();
  await page.frameLocator('iframe.space-page').locator('li .text', { hasText: '写周报' }).waitFor();
  assert.equal(reads.length, 2, "the stranger got no answer; the new frame's page read its state");

  // The preview frame takes its page from its parent only: a page beside it cannot hand it one.
  const newShown = page.frames().find((f) => f !== stranger && f.url().endsWith('/console/preview.html'));
  await newShown.evaluate(() => { for (let i = 0; i < parent.frames.length; i++) parent.frames[i].postMessage('<p id="taken">taken</p>', '*'); });
  await page.evaluate(() => document.getElementById('stranger').contentWindow.postMessage('<p id="mine">mine</p>', '*'));
  await page.frameLocator('#stranger').locator('#mine').waitFor();
  assert.equal(await page.frameLocator('#stranger').locator('#taken').count(), 0);
  await page.context().close();
});

browserTest("the model's rewrite is stored and shown; a short answer fails", async () => {
  const page = await rig.open('/#/spaces');
  await spaceFrame(page, 'li .text');
  const html = '<!doctype html><html><body><p id="new">新页面</p><script>document.getElementById("new").dataset.ran = "1"</script></body></html>';
  await rig.script({ path: '/v1/chat/completions', body: chat('好的，这是新的页面：\n' + html + '\n完成。') });
  await page.locator('.remake input').fill('换成新页面');
  await page.getByRole('button', { name: 'AI 改造' }).click();
  await page.locator('.remake-status', { hasText: '已更新并保存' }).waitFor();
  await page.frameLocator('iframe.space-page').locator('#new[data-ran="1"]').waitFor();
  const asked = JSON.parse((await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions').at(-1).body);
  assert.equal(asked.model, 'auto');
  assert.equal(asked.messages[0].role, 'system');
  assert.match(asked.messages[1].content, /^Current HTML:[\s\S]*User request:\s*换成新页面$/);
  const stored = JSON.parse((await rig.coreFetch(page, '/api/spaces')).text).spaces[0];
  assert.equal(JSON.parse((await rig.coreFetch(page, '/api/spaces/' + stored.id)).text).html, html);

  const short = '<html><body>' + 'x'.repeat(39 - 26) + '</body></html>';
  assert.equal(short.length, 39);
  await rig.script({ path: '/v1/chat/completions', body: chat(short) });
  await page.locator('.remake input').fill('再改');
  await page.getByRole('button', { name: 'AI 改造' }).click();
  await page.locator('.remake-status', { hasText: '改造失败：模型未返回有效 HTML' }).waitFor();
  rig.expectClean(page);
  await page.context().close();
});
