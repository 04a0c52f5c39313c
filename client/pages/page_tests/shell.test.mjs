// Signed in: the chip, the balance, drawing by fragment, the palette and the error reports.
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

browserTest('the chip and the balance follow the state and the platform', async () => {
  const cases = [
    { account: { status: 200, body: { billing: true, available: 12.34 } }, balance: '积分 12.3' },
    { account: { status: 200, body: { billing: false, available: 12.34 } }, balance: '' },
    { account: { status: 401, body: { error: 'invalid api key' } }, balance: '' },
    { account: { status: 503, body: { error: 'down' } }, balance: '连不上平台' },
  ];
  for (const c of cases) {
    await rig.script({ path: '/v1/account', ...c.account });
    const page = await rig.open('/#/start');
    await page.locator('#view-start').waitFor();
    const chip = page.locator('#chip');
    assert.equal(await chip.textContent(), 'GPU：未共享');
    assert.match(await chip.getAttribute('class'), /\boff\b/);
    await page.locator('#balance[data-painted]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#balance').textContent(), c.balance, JSON.stringify(c.account));
    if (c.account.status === 200) rig.expectClean(page);
    await page.context().close();
  }
});

browserTest('fragments draw their view or leave the page', async () => {
  const page = await rig.open('/#/image');
  await page.locator('section.view[data-view="imagine"]').waitFor();
  rig.expectClean(page);
  await page.goto(rig.base + '/#/hive');
  await page.waitForURL(/\/console\/hive$/);
  await page.goto(rig.base + '/#/nope');
  await page.waitForURL(/\/chat\/$/);
  await page.context().close();
});

browserTest('fragment changes inside one state load draw only the last view', async () => {
  const page = await rig.open('/#/start');
  await page.locator('#view-start').waitFor();
  await page.evaluate(() => {
    window.drawn = [];
    new MutationObserver(() => {
      document.querySelectorAll('section.view').forEach((v) => { if (window.drawn.at(-1) !== v.dataset.view) window.drawn.push(v.dataset.view); });
    }).observe(document.getElementById('main'), { childList: true, subtree: true });
  });
  const held = [];
  let allHeld;
  const three = new Promise((r) => (allHeld = r));
  await page.route('**/api/state', (route) => { if (held.push(route) === 3) allHeld(); });
  for (const f of ['#/share', '#/code', '#/account']) {
    await page.evaluate((f) => { location.hash = f; }, f);
  }
  await three;
  for (const r of held) await r.continue();
  await page.locator('#view-account').waitFor();
  assert.deepEqual(await page.evaluate(() => window.drawn), ['account']);
  await page.context().close();
});

browserTest('☰ shows only while the sidebar is out of sight, wide and narrow', async () => {
  const page = await rig.open('/#/start');
  await page.locator('#view-start').waitFor();
  const expand = page.locator('.topbar .expand');
  assert.equal(await expand.isVisible(), false, 'the sidebar is open');
  await page.getByRole('button', { name: '收起' }).click();
  await expand.waitFor();
  await expand.click();
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.topbar .expand')).visibility === 'hidden');

  await page.setViewportSize({ width: 600, height: 800 });
  await expand.waitFor();
  await expand.click();
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.topbar .expand')).visibility === 'hidden');
  assert.equal(await page.locator('#shell').evaluate((s) => s.classList.contains('open')), true);
  await page.getByRole('button', { name: '收起' }).click();
  await expand.waitFor();
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the palette opens on Ctrl+K, filters, runs and closes', async () => {
  const page = await rig.open('/#/start');
  await page.locator('#view-start').waitFor();
  await page.keyboard.press('Control+K');
  const input = page.getByPlaceholder('搜索命令或页面…');
  await input.fill('acc');
  assert.deepEqual(await page.locator('.cmdk li').evaluateAll((l) => l.map((x) => x.dataset.id)), ['account']);
  await input.press('Enter');
  await page.waitForURL(/#\/account$/);
  assert.equal(await page.locator('.cmdk').count(), 0);
  await page.keyboard.press('Control+K');
  await input.fill('zzz');
  await page.getByText('没有匹配的命令或页面').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.cmdk').count(), 0);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('uncaught errors reach the collector once each, five per load at most', async () => {
  const page = await rig.open('/#/start');
  await page.locator('#view-start').waitFor();
  const sent = [];
  let fifth;
  const five = new Promise((r) => (fifth = r));
  page.on('request', (r) => {
    if (r.url().endsWith('/api/client-error') && sent.push(r.postDataJSON()) === 5) fifth();
  });
  const throwLater = (m) => page.evaluate((m) => setTimeout(() => { throw new Error(m); }), m);
  for (const m of ['broken thing 1', 'broken thing 1', 'broken thing 2', 'broken thing 3', 'broken thing 4', 'broken thing 5', 'broken thing 6']) {
    await throwLater(m);
  }
  await five;
  await rig.coreFetch(page, '/healthz');  // a sixth report would have gone out before this
  assert.deepEqual(sent.map((s) => s.message), ['Uncaught Error: broken thing 1', 'Uncaught Error: broken thing 2',
    'Uncaught Error: broken thing 3', 'Uncaught Error: broken thing 4', 'Uncaught Error: broken thing 5']);
  assert.equal(sent[0].component, 'client-ui');
  assert.equal(sent[0].code, 'JS_ERROR');
  assert.equal(sent[0].route, '#/start');
  // The core passes the first on to the platform's collector.
  for (;;) {
    const got = (await rig.gatewayRequests()).filter((r) => r.path === '/telemetry/error');
    if (got.some((r) => r.body.includes('broken thing 1'))) {
      const report = JSON.parse(got.find((r) => r.body.includes('broken thing 1')).body);
      assert.equal(report.code ?? report.reports?.[0]?.code, 'JS_ERROR');
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.context().close();
});
