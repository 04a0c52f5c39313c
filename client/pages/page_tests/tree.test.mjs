// The embedded page tree as the server hands it out, and the app frames' TembraOS script.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig, pausedClock } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => { rig = await Rig.start(); });
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

browserTest('served files carry their type and the guard headers; unserved scripts answer 404', async () => {
  const types = {
    '/': 'text/html', '/app.js': 'text/javascript', '/demos.js': 'text/javascript', '/studio.js': 'text/javascript',
    '/bots.js': 'text/javascript', '/spaces.js': 'text/javascript', '/projects.js': 'text/javascript',
    '/voice.js': 'text/javascript', '/mic.js': 'text/javascript', '/chat/mic.js': 'text/javascript', '/onboarding.js': 'text/javascript', '/cmdk.js': 'text/javascript',
    '/tembra-os-sdk.js': 'text/javascript', '/style.css': 'text/css', '/logo.svg': 'image/svg+xml', '/chat/logo.svg': 'image/svg+xml',
  };
  for (const [p, type] of Object.entries(types)) {
    const r = await fetch(rig.base + p);
    assert.equal(r.status, 200, p);
    assert.ok(r.headers.get('content-type').startsWith(type), `${p}: ${r.headers.get('content-type')}`);
    assert.match(r.headers.get('content-security-policy') || '', /script-src 'self'/, p);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff', p);
  }
  const [a, b] = await Promise.all(['/logo.svg', '/chat/logo.svg'].map(async (p) => Buffer.from(await (await fetch(rig.base + p)).arrayBuffer())));
  assert.ok(a.equals(b));
  assert.match(a.toString(), /aria-label="Tembra"/);
  const page = await rig.open('/');
  for (const p of ['/memo.js', '/autopilot.js']) assert.equal((await rig.coreFetch(page, p)).status, 404, p);
  const feedback = await page.locator('meta[name="tembra-feedback"]').getAttribute('content');
  assert.match(feedback, /^https:\/\//, 'the build setting was put in');
  await page.context().close();
});

// A harness page of its own origin: the SDK runs in a frame sandboxed with scripts only,
// a sibling frame tries to answer in the parent's place.
browserTest('TembraOS takes answers only from its parent and times out after 30 s', async () => {
  const sdk = await (await fetch(rig.base + '/tembra-os-sdk.js')).text();
  const context = await rig.browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await pausedClock(page);
  const app = `<script>${sdk}</script><script>
    window.results = [];
    window.forged = new Promise(r => addEventListener('message', e => { if (e.data && e.data.result === 'forged') r(); }));
    window.call = () => TembraOS.state.get().then(r => results.push(['ok', r]), e => results.push(['err', e.message]));
    parent.postMessage({type: 'ready'}, '*');
  </script>`;
  await page.route('http://harness.test/**', (route) => route.fulfill({ contentType: 'text/html', body: `<!doctype html>
    <iframe id="app" sandbox="allow-scripts"></iframe><iframe id="sib" sandbox="allow-scripts"></iframe><script>
    window.calls = [];
    const app = document.getElementById('app'), sib = document.getElementById('sib');
    window.answer = 'parent';
    window.ready = new Promise(r => addEventListener('message', e => { if (e.data && e.data.type === 'ready') r(); }));
    window.addEventListener('message', e => {
      if (!e.data || e.data.type !== 'tembra-os:syscall') return;
      calls.push(e.data);
      // The sibling answers with a forged result; the parent answers unless told to stay quiet.
      sib.contentWindow.postMessage({forge: e.data.id}, '*');
      if (window.answer === 'parent') app.contentWindow.postMessage({type: 'tembra-os:response', id: e.data.id, result: {n: 7}}, '*');
    });
    sib.srcdoc = '<script>addEventListener("message", e => parent.frames[0].postMessage({type: "tembra-os:response", id: e.data.forge, result: "forged"}, "*"))<\\/script>';
    app.srcdoc = ${JSON.stringify(app).replace(/</g, '\\u003c')};
    </script>` }));
  await page.goto('http://harness.test/');
  await page.evaluate(() => window.ready);
  const appFrame = page.frames()[1];  // the first child frame: the app
  assert.equal(await appFrame.evaluate(() => [Object.isFrozen(TembraOS), TembraOS.version].join()), 'true,1.0.0');
  await appFrame.evaluate(() => call());
  assert.deepEqual(await appFrame.evaluate(() => results), [['ok', { n: 7 }]]);
  const first = (await page.evaluate(() => calls))[0];
  assert.equal(first.method, 'state.get');
  assert.match(first.id, /^tapp-1-[0-9a-z]+$/);

  await page.evaluate(() => { window.answer = 'none'; });
  await appFrame.evaluate(() => { window.pending = call(); return window.forged; });
  await page.clock.runFor(29_000);
  assert.equal(await appFrame.evaluate(() => results.length), 1, "the sibling's forged answer was ignored");
  await page.clock.runFor(1_001);
  await appFrame.evaluate(() => window.pending);
  assert.deepEqual((await appFrame.evaluate(() => results))[1], ['err', 'TembraOS syscall timeout: state.get']);
  assert.deepEqual(problems, []);
  await context.close();
});
