// The two scripts of the tree that no page loads yet, the work-memory panel and the
// autopilot dashboard, run in the shell page against the real routes: their calls pass the
// guard, so they carry X-Tamsel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => { rig = await Rig.start(); });
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

// The shell page with the script run in it as a page that loads it would; the browser's
// tools run it past the page's policy, which admits only served scripts.
async function withScript(name) {
  const page = await rig.open('/#/account');
  const calls = [];
  page.on('request', (r) => { if (r.url().includes('/api/memo/') || r.url().includes('/api/autopilot/')) calls.push(r); });
  await page.evaluate(fs.readFileSync(path.join(process.env.PAGE_UI, name), 'utf8'));
  await page.evaluate(() => { const d = document.createElement('div'); d.id = 'panel'; document.body.prepend(d); });
  return { page, calls };
}

browserTest('the memory panel forgets ten minutes and searches', async () => {
  const { page, calls } = await withScript('memo.js');
  await page.evaluate(() => window.renderMemoPanel(document.getElementById('panel')));
  await page.locator('#panel').getByRole('button', { name: '忘记刚才 10 分钟' }).click();
  await page.locator('#panel p', { hasText: /^已忘记 \d+ 条记忆$/ }).waitFor();
  await page.locator('#panel input').fill('周报');
  const asked = page.waitForResponse((r) => r.url().includes('/api/memo/query?q='));
  await page.locator('#panel input').press('Enter');
  assert.equal((await asked).status(), 200);
  const forget = calls.find((r) => r.url().endsWith('/api/memo/forget'));
  assert.deepEqual(forget.postDataJSON(), { minutes: 10 });
  assert.ok(calls.length >= 3 && calls.every((r) => r.headers()['x-tamsel'] === '1'));
  assert.deepEqual(calls.map((r) => new URL(r.url()).pathname + new URL(r.url()).search).slice(0, 1), ['/api/memo/timeline']);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the autopilot dashboard shows its score and cleans up', async () => {
  const { page, calls } = await withScript('autopilot.js');
  await page.evaluate(() => window.renderAutopilot(document.getElementById('panel')));
  await page.locator('#panel strong', { hasText: /^健康分 \d+$/ }).waitFor();
  await page.locator('#panel').getByRole('button', { name: '一键安全清理残余与日志' }).click();
  await page.locator('#panel p', { hasText: /^已清理 \d+ MiB$/ }).waitFor();
  assert.deepEqual(calls.find((r) => r.url().endsWith('/api/autopilot/clean')).postDataJSON(), { dry_run: false });
  for (const tab of ['体检', '网络']) await page.locator('#panel').getByRole('button', { name: tab, exact: true }).click();
  await page.locator('#panel p', { hasText: '最佳 DNS：' }).waitFor();
  assert.ok(calls.every((r) => r.headers()['x-tamsel'] === '1'));
  rig.expectClean(page);
  await page.context().close();
});
