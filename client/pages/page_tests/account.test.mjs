// The account view: the key and its examples, presets, the local API, the groups kept open
// across redraws, the clear-data prompt, and closing the client.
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

async function account(options) {
  const page = await rig.open('/#/account', options);
  await page.locator('#view-account table').first().waitFor();
  // The local Linux card fills in once the VM status is read and pushes the groups below
  // it down; a click aimed before that would land on whatever moved into its place.
  await page.locator('#linux-card #linux').waitFor();
  return page;
}

browserTest('the revealed key fills the curl example; the local API shows base and token', async () => {
  const page = await account();
  await page.getByText('给其他软件用').click();
  const curl = page.locator('pre[data-example="curl"]');
  assert.match(await curl.textContent(), /Bearer 你的密钥/);
  await page.getByRole('button', { name: '显示密钥' }).click();
  const key = await page.locator('code.api-key').textContent();
  assert.match(key, /^sk-/);
  assert.ok((await curl.textContent()).includes('Bearer ' + key));
  assert.ok((await curl.textContent()).includes(rig.gatewayURL + '/v1/chat/completions'));
  await page.getByRole('button', { name: '隐藏密钥' }).click();
  assert.equal(await page.locator('code.api-key').isVisible(), false);

  await page.locator('label', { hasText: '兼容 OpenAI 的本机接口' }).locator('input').check();
  await page.locator('code.local-token').waitFor();
  assert.match(await page.locator('code.local-base').textContent(), /^http:\/\//);
  assert.ok((await page.locator('code.local-token').textContent()).length > 8);
  await rig.screenshot(page, 'account');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('presets save and delete with the list redrawn', async () => {
  const page = await account();
  page.on('dialog', (d) => d.accept());
  await page.getByText('给其他软件用').click();
  await page.getByPlaceholder('名字').fill('writer');
  await page.getByPlaceholder('基于哪个模型').fill('qwen3:8b');
  await page.getByPlaceholder('系统提示').fill('x'.repeat(45));
  await page.getByRole('button', { name: '保存预设' }).click();
  const item = page.locator('li[data-preset="writer"]');
  await item.waitFor();
  assert.match(await item.textContent(), new RegExp('writer 基于 qwen3:8b · ' + 'x'.repeat(40) + '…'));
  await item.getByRole('button', { name: '删除' }).click();
  await item.waitFor({ state: 'detached' });
  rig.expectClean(page);
  await page.context().close();
});

browserTest('an open group stays open across the refresh and a redraw', async () => {
  const page = await account({ clock: true });
  await page.locator('details[data-group="more"] > summary').click();
  await page.clock.runFor(15_000);
  await page.evaluate(() => { location.hash = '#/account/again'; });
  await page.locator('details[data-group="more"][open]').waitFor();
  assert.equal(await page.locator('details[data-group="apps"][open]').count(), 0);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the clear-data prompt answered wrongly deletes nothing', async () => {
  const page = await account();
  page.on('dialog', (d) => (d.type() === 'prompt' ? d.accept('清楚') : d.accept()));
  let uninstall = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/uninstall')) uninstall++; });
  await page.locator('details[data-group="more"] > summary').click();
  await page.getByRole('button', { name: '清除这台电脑上的数据' }).click();
  await page.getByText('没有输入“清除”，什么也没有删除。').waitFor();
  assert.equal(uninstall, 0);
  assert.equal(JSON.parse((await rig.coreFetch(page, '/api/state')).text).signed_in, true);
  rig.expectClean(page);
  await page.context().close();
});

// Last: the core exits.
browserTest('closing the client says so and the core exits 0', async () => {
  const page = await account();
  page.on('dialog', (d) => d.accept());
  await page.getByRole('button', { name: '关闭客户端' }).click();
  await page.getByText('客户端已关闭，可以关掉这个页面。').waitFor();
  assert.equal(await rig.coreExit, 0);
  await page.context().close();
});
