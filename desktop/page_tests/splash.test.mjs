// The splash page in Chromium, served with its policy, script hash and nonce as the
// window serves it (splash_server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnOwned } from '../../testing/pages/owned_child.mjs';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { CHROMIUM, launchBrowser, watchProblems } from '../../testing/pages/rig.mjs';

let server, base, browser;
const out = process.env.OUT_DIR;

before(async () => {
  if (!fs.existsSync(CHROMIUM)) return;
  server = spawnOwned(process.env.SPLASH_SERVER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (c) => reject(new Error('splash_server exited with ' + c)));
  });
  base = 'http://127.0.0.1:' + port.trim();
  browser = await launchBrowser();
  fs.mkdirSync(out, { recursive: true });
});

after(async () => {
  await browser?.close();
  server?.kill();
});

// A fresh page; `language` is what navigator.language says ('' for none).
async function open(t, { language = 'en-US', colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  if (!browser) return t.skip('no Chromium');
  const context = await browser.newContext({ colorScheme, reducedMotion, viewport: { width: 1180, height: 800 } });
  const page = await context.newPage();
  await watchProblems(context, page, ['/favicon.ico']);  // Chromium asks; the window does not
  await context.addInitScript((tag) => {
    Object.defineProperty(Navigator.prototype, 'language', { get: () => tag });
  }, language);
  await page.goto(base + '/index.html');
  return page;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const style = (page, sel, pseudo = null) => page.$eval(sel, (e, p) => {
  const s = getComputedStyle(e, p);
  return { color: s.color, background: s.backgroundColor, display: s.display, opacity: s.opacity, width: s.width,
    animation: s.animationName, duration: s.animationDuration, iterations: s.animationIterationCount, maxWidth: s.maxWidth };
}, pseudo);

test('Chinese for every zh tag, English otherwise, under the policy', async (t) => {
  const cases = [['zh', true], ['zh-CN', true], ['zh-TW', true], ['ZH-hk', true], ['en-US', false], ['ja', false], ['', false]];
  for (const [language, chinese] of cases) {
    const page = await open(t, { language });
    if (!page) return;
    assert.equal(await text(page, '#msg'), chinese ? '正在启动…' : 'Starting…', language);
    assert.equal(await text(page, '#name'), 'Tembra');
    assert.equal(await page.title(), 'Tembra');
    // The style block ran through its nonce: the light colours are there.
    assert.equal((await style(page, 'body')).background, 'rgb(246, 247, 249)');
    assert.deepEqual(page.problems, [], language);
    if (language === 'zh-CN') await page.screenshot({ path: path.join(out, 'splash-zh.png') });
    await page.context().close();
  }
});

test('the bar sweeps every 1.2 s, and stands full at 0.3 under reduced motion', async (t) => {
  const moving = await open(t);
  if (!moving) return;
  const m = await style(moving, '.bar', '::after');
  assert.equal(m.animation, 'sweep');
  assert.equal(m.duration, '1.2s');
  assert.equal(m.iterations, 'infinite');
  assert.equal(m.opacity, '0.6');
  assert.equal(m.width, '64px');  // 40 % of the 160-pixel track
  const still = await open(t, { reducedMotion: 'reduce' });
  const s = await style(still, '.bar', '::after');
  assert.equal(s.animation, 'none');
  assert.equal(s.width, '160px');
  assert.equal(s.opacity, '0.3');
  assert.deepEqual(still.problems, []);
});

test('dark scheme, then the error script shows the message literally in #c2410c', async (t) => {
  const page = await open(t, { colorScheme: 'dark' });
  if (!page) return;
  assert.equal((await style(page, 'body')).background, 'rgb(20, 23, 28)');
  assert.equal((await style(page, 'body')).color, 'rgb(232, 234, 238)');
  assert.equal((await style(page, '#msg')).color, 'rgb(154, 161, 173)');
  assert.equal((await style(page, '#err')).display, 'none');
  const message = '</p>&<b>x</b> ' + 'a long reason that wraps '.repeat(8);
  const script = await (await fetch(base + '/error-script?message=' + encodeURIComponent(message))).text();
  assert.ok(!script.includes('<'), 'the script carries no "<": ' + script);
  await page.evaluate(script);
  assert.equal((await style(page, '.bar')).display, 'none');
  const err = await style(page, '#err');
  assert.equal(err.display, 'block');
  assert.equal(err.color, 'rgb(194, 65, 12)');
  assert.equal(await text(page, '#err'), message);
  assert.equal(await page.$eval('#err', (e) => e.children.length), 0);
  const box = await page.$eval('#err', (e) => e.getBoundingClientRect().toJSON());
  assert.ok(box.width <= 420 && box.height > 30, JSON.stringify(box));
  assert.ok(Math.abs(box.x + box.width / 2 - 590) < 2, 'centred: ' + JSON.stringify(box));
  await page.screenshot({ path: path.join(out, 'splash-dark-error.png') });
  assert.deepEqual(page.problems, []);
});
