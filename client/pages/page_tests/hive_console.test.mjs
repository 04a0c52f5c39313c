// The hive console pages in the client: the injected script gives the pages a key that is
// no key, lets their calls pass the guard, points their header links at the client's own
// pages and, in desktop mode, hands their notifications to the desktop; the preview frame
// runs a result page's inline script with no network at all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => { rig = await Rig.start(); });
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

// A signed-in page on a console page; the key stays in the data folder across restarts.
let signedIn = false;
async function consolePage(path) {
  const page = await rig.open('/#/account');
  if (!signedIn) await rig.signIn(page);
  signedIn = true;
  await page.goto(rig.base + path);
  return page;
}

browserTest('signed out, the console page sends the person to sign in first', async () => {
  const page = await rig.open('/console/hive?x=1');
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/chat/?then=%2Fconsole%2Fhive%3Fx%3D1');
  await page.context().close();
});

browserTest('the hive page holds no key, passes the guard and links to the client', async () => {
  const page = await consolePage('/console/hive');
  const keys = await page.evaluate(() => {
    const names = ['duvra-trial-key', 'tembra-trial-key', 'duvra-chat-key'];
    const read = () => names.map((n) => localStorage.getItem(n));
    const first = read();
    for (const n of names) localStorage.setItem(n, 'sk-page');
    const afterSet = read();
    localStorage.removeItem('duvra-trial-key');
    localStorage.setItem('other', 'kept');
    return { first, afterSet, afterRemove: read(), other: localStorage.getItem('other'), stored: localStorage.length };
  });
  assert.deepEqual(keys.first, ['in-client', null, null]);
  assert.deepEqual(keys.afterSet, ['in-client', null, null]);
  assert.deepEqual(keys.afterRemove, ['in-client', null, null]);
  assert.equal(keys.other, 'kept');
  assert.equal(keys.stored, 1, 'nothing written under the key names');
  assert.equal(await page.evaluate(() => document.documentElement.className), 'in-client');

  const chat = page.locator('header a[href="/chat/"]');
  assert.equal(await chat.textContent(), '聊天');
  assert.equal(await page.locator('header a', { hasText: '账户' }).getAttribute('href'), '/#/account');
  assert.deepEqual(await page.locator('header nav a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
    ['/console/agents', '/chat/', '/#/account']);

  // The page's own call, a POST, passes the guard.
  await page.locator('#task').fill('整理照片');
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/hive/estimate'));
  await page.locator('#estimate-go').click();
  const estimate = await answered;
  assert.equal(estimate.status(), 200);
  assert.equal(estimate.request().headers()['x-tamsel'], '1');
  await page.locator('#estimate-out', { hasText: '最多' }).waitFor();
  rig.expectClean(page);
  const shot = await rig.screenshot(page, 'hive-console');
  assert.ok(shot.endsWith('.png'));
  await page.context().close();
});

browserTest('a result page in the preview frame runs its script but reaches no network', async () => {
  const page = await consolePage('/console/hive');
  const outcome = await page.evaluate(() => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.src = '/console/preview.html';
    const seen = {};
    window.addEventListener('message', (e) => {
      if (e.source !== frame.contentWindow) return;
      if (e.data === 'preview-ready') {
        frame.contentWindow.postMessage(`<!doctype html><title>before</title><body><script>
          document.addEventListener('securitypolicyviolation', (v) => parent.postMessage('violation ' + v.violatedDirective, '*'));
          document.title = 'ran';
          parent.postMessage('title ' + document.title, '*');
          fetch('/healthz').then(() => parent.postMessage('fetched', '*'), () => parent.postMessage('refused', '*'));
        </script></body>`, '*');
        return;
      }
      const [kind, ...rest] = String(e.data).split(' ');
      seen[kind] = rest.join(' ') || true;
      if (seen.title && seen.violation && (seen.refused || seen.fetched)) resolve(seen);
    });
    document.body.appendChild(frame);
  }));
  assert.equal(outcome.title, 'ran');
  assert.equal(outcome.violation, 'connect-src');
  assert.equal(outcome.refused, true);
  assert.equal(outcome.fetched, undefined);
  await page.context().close();
});

browserTest('in desktop mode the agent store notifies through the client', async () => {
  await rig.stopCore();
  await rig.startCore({ desktop: true });
  const page = await consolePage('/console/agents');
  assert.equal(await page.locator('script[src="/console/embed.js?notify=app"]').count(), 1);
  assert.equal(await page.evaluate(() => Notification.permission), 'granted');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/notify'));
  await page.evaluate(() => { new Notification('t', { body: 'b' }); });
  const req = await sent;
  assert.equal(req.method(), 'POST');
  assert.deepEqual(req.postDataJSON(), { title: 't', body: 'b' });
  assert.equal(req.headers()['x-tamsel'], '1');
  assert.equal((await req.response()).status(), 200);
  rig.expectClean(page);
  await page.context().close();
});
