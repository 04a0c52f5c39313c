// Imagine and Build: picture variants of which some fail, the wall of works with its limit,
// a picture turned into a video's first frame, failed video jobs, and an app built in
// conversation, previewed in its frame and exported.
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
  await fetch(rig.gatewayURL + '/standin/models', { method: 'POST', body: JSON.stringify({ data: [{ id: 'auto' }, { id: 'z-image-turbo' }, { id: 'wan-t2v' }] }) });
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

const chat = (content) => ({ object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content } }] });
const seen = async (p) => (await rig.gatewayRequests()).filter((r) => r.path === p);
const failing = { allowFailing: ['/v1/images/generations', '/v1/videos'] };

// A PNG the browser draws, so the wall shows pictures.
async function png(page, hue) {
  return page.evaluate((hue) => {
    const c = document.createElement('canvas');
    c.width = 320; c.height = 320;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, 320, 320);
    grad.addColorStop(0, `hsl(${hue} 80% 60%)`); grad.addColorStop(1, `hsl(${hue + 80} 70% 35%)`);
    g.fillStyle = grad; g.fillRect(0, 0, 320, 320);
    return c.toDataURL('image/png').replace(/^data:[^,]*,/, '');
  }, hue);
}
const works = (page) => page.evaluate(() => new Promise((resolve) => {
  const req = indexedDB.open('tembra-works', 1);
  req.onsuccess = () => { const g = req.result.transaction('works').objectStore('works').getAll(); g.onsuccess = () => resolve(g.result.map((w) => ({ id: w.id, created: w.created, kind: w.kind }))); };
}));

browserTest('four variants of which two fail keep the two that came, without an error', async () => {
  const page = await rig.open('/#/imagine', failing);
  await page.locator('#imagine-prompt').waitFor();
  await rig.script({ path: '/v1/images/generations', count: 2, body: { data: [{ b64_json: await png(page, 20) }] } });
  await rig.script({ path: '/v1/images/generations', count: 2, status: 500, body: { error: { message: 'busy' } } });
  await page.getByRole('button', { name: '16:9' }).click();
  await page.getByRole('button', { name: '4', exact: true }).click();
  await page.locator('#imagine-prompt').fill('江南小镇');
  await page.locator('#imagine-prompt').press('Enter');
  await page.locator('.work').nth(1).waitFor();
  await page.waitForFunction(() => document.getElementById('imagine-status').textContent === '');
  assert.equal(await page.locator('.work').count(), 2);
  assert.equal(await page.locator('.error-line').count(), 0);
  const asked = (await seen('/v1/images/generations')).map((r) => JSON.parse(r.body));
  assert.equal(asked.length, 4);
  for (const a of asked) assert.deepEqual(a, { model: 'z-image-turbo', prompt: '江南小镇', n: 1, size: '1024x576' });
  const kept = await works(page);
  assert.ok(kept.every((w) => /^\d+-[0-3]-[0-9a-z]+$/.test(w.id) && w.kind === 'image'), JSON.stringify(kept));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the 201st work drops the oldest', async () => {
  const page = await rig.open('/#/imagine', failing);
  await page.locator('#imagine-prompt').waitFor();
  await page.evaluate(() => new Promise((resolve) => {
    const req = indexedDB.open('tembra-works', 1);
    req.onsuccess = () => {
      const tx = req.result.transaction('works', 'readwrite');
      const s = tx.objectStore('works');
      s.clear();
      for (let i = 1; i <= 200; i++) s.put({ id: 'old-' + i, kind: 'image', prompt: 'old', model: 'm', size: '1024x1024', created: i, blob: new Blob(['x'], { type: 'image/png' }) });
      tx.oncomplete = resolve;
    };
  }));
  await rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: await png(page, 200) }] } });
  await page.getByRole('button', { name: '1', exact: true }).click();
  await page.locator('#imagine-prompt').fill('新的一张');
  await page.getByRole('button', { name: '生成图片' }).click();
  await page.locator('.work figcaption', { hasText: '新的一张' }).waitFor();
  const left = await works(page);
  assert.equal(left.length, 200);
  assert.ok(!left.some((w) => w.id === 'old-1'), 'the oldest went');
  assert.ok(left.some((w) => w.id === 'old-2'));
  await page.context().close();
});

browserTest('a picture becomes the first frame of a video, sent as JPEG Base64', async () => {
  const page = await rig.open('/#/imagine', failing);
  await page.evaluate(() => indexedDB.deleteDatabase('tembra-works'));
  await page.reload();
  await page.locator('#imagine-prompt').waitFor();
  await rig.script({ path: '/v1/images/generations', count: 2, body: { data: [{ b64_json: await png(page, 140) }] } });
  await page.getByRole('button', { name: '2', exact: true }).click();
  await page.locator('#imagine-prompt').fill('星空里的橘猫');
  await page.getByRole('button', { name: '生成图片' }).click();
  await page.locator('.work').nth(1).waitFor();
  console.log('screenshot:', await rig.screenshot(page, 'imagine-wall'));

  await rig.script({ path: '/v1/videos', body: { id: 'vid-1', status: 'completed' } });
  await rig.script({ path: '/v1/videos/vid-1/content', body: 'not really mp4', content_type: 'video/mp4' });
  await page.locator('.work').first().getByRole('button', { name: '变视频' }).click();
  await page.getByText('以这张图为首帧').waitFor();
  await page.locator('#imagine-prompt').fill('猫慢慢转头');
  await page.getByRole('button', { name: '生成视频' }).click();
  await page.locator('.work[data-kind="video"]').waitFor();
  const sent = JSON.parse((await seen('/v1/videos')).at(-1).body);
  assert.equal(sent.model, 'wan-t2v');
  assert.equal(sent.prompt, '猫慢慢转头');
  assert.equal(sent.seconds, '4');
  assert.match(sent.image, /^\/9j\//, 'JPEG bytes in Base64, no data prefix');
  await page.context().close();
});

browserTest('a failed video job reads its error, or 生成失败', async () => {
  for (const [job, words] of [[{ status: 'failed', error: { message: '内容不合规' } }, '内容不合规'], [{ status: 'failed' }, '生成失败']]) {
    const page = await rig.open('/#/imagine', { ...failing, clock: true });
    await page.getByRole('button', { name: '视频', exact: true }).click();
    await rig.script({ path: '/v1/videos', body: { id: 'vid-2', status: 'queued' } });
    await rig.script({ path: '/v1/videos/vid-2', body: { id: 'vid-2', ...job } });
    await page.locator('#imagine-prompt').fill('海浪');
    await page.getByRole('button', { name: '生成视频' }).click();
    await page.locator('#imagine-status', { hasText: '排队中… 已 0 秒' }).waitFor();
    await page.clock.runFor(3000);
    await page.locator('#imagine-status.error-line', { hasText: words }).waitFor();
    assert.equal(await page.locator('#imagine-status').innerText(), words);
    await page.context().close();
  }
});

browserTest('Build previews a fragment as a whole page in its frame, and exports it', async () => {
  const page = await rig.open('/#/build');
  const fragment = '<div id="app">0</div>\n<script>document.getElementById("app").textContent = "ran";</script>';
  await rig.script({ path: '/v1/chat/completions', body: chat('做好了一个计数器。\n```html\n' + fragment + '\n```') });
  await page.locator('textarea').fill('My App!');
  await page.getByRole('button', { name: '开始' }).click();
  const frame = page.frameLocator('iframe.build-frame');
  await frame.locator('#app', { hasText: 'ran' }).waitFor();
  assert.equal(await page.locator('#app').count(), 0, 'the script ran in the frame only');
  const inside = page.frames().find((f) => f.url().endsWith('/console/preview.html'));
  assert.deepEqual(await inside.evaluate(() => [document.doctype && document.doctype.name, document.characterSet, !!document.querySelector('meta[name="viewport"]')]),
    ['html', 'UTF-8', true]);
  await page.locator('#build-chat', { hasText: 'Tembra：做好了一个计数器。' }).waitFor();
  const asked = JSON.parse((await seen('/v1/chat/completions')).at(-1).body);
  assert.equal(asked.model, 'auto');
  assert.deepEqual(asked.messages.slice(1), [{ role: 'user', content: 'My App!' }]);

  await rig.script({ path: '/v1/chat/completions', body: chat('') });
  await page.locator('.build-side textarea').fill('换个颜色');
  await page.getByRole('button', { name: '发送' }).click();
  await page.locator('#build-chat', { hasText: '没有收到页面代码，请再描述一次。' }).waitFor();

  await page.getByRole('button', { name: '发布' }).click();
  assert.equal(await page.getByLabel('网址').inputValue(), 'my-app');
  const cover = await page.locator('img.cover').getAttribute('src');
  await page.getByRole('button', { name: '重新生成封面' }).click();
  assert.notEqual(await page.locator('img.cover').getAttribute('src'), cover);
  assert.match(decodeURIComponent(cover), /width="800" height="450"[\s\S]*My App![\s\S]*Built with Tembra/);
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: '下载独立 HTML' }).click();
  assert.equal((await download).suggestedFilename(), 'my-app.html');
  await page.getByRole('button', { name: '复制网址' }).click();
  await page.getByText('已复制预览网址（托管发布即将开放，当前可先导出 HTML 或交给蜂巢发布）。').waitFor();
  console.log('screenshot:', await rig.screenshot(page, 'build'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('how answers become pages and titles become addresses', async () => {
  const page = await rig.open('/#/build');
  await page.waitForFunction(() => window.TembraStudio);
  const got = await page.evaluate(() => {
    const S = window.TembraStudio;
    return {
      slugs: ['My App!', '  --番茄 Clock 2.0--  ', '!!!', 'a'.repeat(30), 'abc-'.repeat(7)].map(S.slugOf),
      pages: ['只有文字', '```js\nlet a = 1\n```', '```\n<canvas></canvas>\n```', '<html><body>x</body></html>',
        '```python\nprint(1)\n```\n```htm\n<svg></svg>\n```'].map(S.htmlOf),
      cover: S.coverSVG('<a href="x">"&标题很长很长很长很长很长很长很长很长很长很长很长很长</a>', 5),
    };
  });
  assert.deepEqual(got.slugs.slice(0, 2), ['my-app', '番茄-clock-2-0']);
  assert.match(got.slugs[2], /^app-[0-9a-z]+$/);
  assert.equal(got.slugs[3], 'a'.repeat(24));
  assert.equal(got.slugs[4], 'abc-abc-abc-abc-abc-abc');
  assert.deepEqual(got.pages.map((p) => p === '' ? '' : p.includes('<!doctype html>') ? 'wrapped' : p),
    ['', '', 'wrapped', '<html><body>x</body></html>', 'wrapped']);
  assert.ok(!/[<>&"]/.test(got.cover.match(/font-size="48"[^>]*>([^<]*)</)[1]));
  await page.context().close();
});
