// Signed out: the welcome view, the trial with its consent step, the e-mail code flow and
// the sign-in errors in Chinese.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => { rig = await Rig.start(); });
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

browserTest('the welcome view shows the three ways, without sidebar and top bar', async () => {
  const page = await rig.open('/');
  await page.getByRole('button', { name: '用邮箱继续' }).waitFor();
  await page.getByRole('button', { name: '先试用（免注册）' }).waitFor();
  await page.getByText('不联网也能用（本机模型）').waitFor();
  assert.equal(await page.locator('#sidebar').isHidden(), true);
  assert.equal(await page.locator('#topbar').isHidden(), true);
  await rig.screenshot(page, 'welcome');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the e-mail code counts down on the clock and says where it went', async () => {
  const page = await rig.open('/', { clock: true });
  await page.getByPlaceholder('你的邮箱').fill('a@b.c');
  await page.getByRole('button', { name: '用邮箱继续' }).click();
  await page.getByText('验证码已发到 a@b.c（如未收到请查看垃圾箱）').waitFor();
  const send = page.locator('.welcome button.big').first();
  assert.equal(await send.textContent(), '重新发送（60）');
  await page.clock.runFor(1000);
  assert.equal(await send.textContent(), '重新发送（59）');
  await page.clock.runFor(59_000);
  assert.equal(await send.textContent(), '重新发送');
  assert.equal(await send.isEnabled(), true);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the platform\'s English sign-in errors read in Chinese', async () => {
  const cases = [
    ['please wait a minute before asking again', '刚发过验证码，请等一分钟再试。'],
    ['this account has the most machines it may have', '这个账户的机器数已到上限，请先移除一台。'],
    ['not a valid e-mail address', '邮箱地址不对。'],
    ['something nobody planned', 'something nobody planned'],
  ];
  const page = await rig.open('/', { allowFailing: ['/api/account/code'] });
  for (const [english, chinese] of cases) {
    await rig.script({ path: '/v1/email/code', status: 400, body: { error: { message: english } } });
    await page.getByPlaceholder('你的邮箱').fill('a@b.c');
    await page.locator('.welcome button.big').first().click();
    await page.locator('.welcome .error-line', { hasText: chinese }).first().waitFor();
  }
  // The local server's own refusal of an empty address reads in Chinese too.
  await page.getByPlaceholder('你的邮箱').fill('');
  await page.locator('.welcome button.big').first().click();
  await page.locator('.welcome .error-line', { hasText: '请先填上邮箱地址。' }).first().waitFor();
  await page.context().close();
});

browserTest('an invite in the fragment fills the field and leaves the address', async () => {
  const invite = 'inv-' + '0123456789abcdef'.repeat(2);
  const page = await rig.open('/#invite=' + invite);
  await page.getByText('其他方式：邀请码、API 密钥、平台地址').waitFor();
  assert.equal(await page.getByPlaceholder('邀请码（inv-…）或体验密钥').inputValue(), invite);
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.locator('details').first().getAttribute('open'), '');
  rig.expectClean(page);
  await page.context().close();
});

// Last: it signs this core in.
browserTest('the trial shows its wait, then consent; saving without sharing posts all eight keys', async () => {
  const page = await rig.open('/');
  // The trial request waits in the browser until the page has shown its wait.
  let seenWait;
  await page.route('**/api/trial', async (route) => {
    seenWait = await page.locator('.welcome button.big', { hasText: '正在准备体验账户…' }).count();
    await route.continue();
  });
  await page.getByRole('button', { name: '先试用（免注册）' }).click();
  // Exactly: the welcome view's own "用邮箱继续" would match at once, before the trial's answer.
  const next = page.getByRole('button', { name: '继续', exact: true });
  await next.waitFor({ timeout: 30_000 });
  assert.equal(seenWait, 1);
  const box = page.locator('label', { hasText: '把空闲的显卡借给网络' }).locator('input');
  if (await box.isChecked()) await box.uncheck();
  await page.locator('input[type=number]').first().fill('');
  const consent = page.waitForRequest((r) => r.url().endsWith('/api/consent'));
  await next.click();
  const body = (await consent).postDataJSON();
  assert.deepEqual(Object.keys(body).sort(), ['cpu_threads', 'idle_minutes', 'idle_only', 'max_disk_gib', 'share', 'share_cpu', 'share_search', 'share_vram_gib']);
  assert.equal(body.share, false);
  assert.equal(body.idle_minutes, 5);
  await page.waitForURL(/\/chat\/$/);
  await page.context().close();
});
