// The signed-in chat page's tools: videos, web search, sending limits and attachments,
// editing and versions, share links.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { chat, setUp, browserTest, TEXT, setModels, streamOnce, requestsTo, openChat, say, lastAnswer } from './chat_rig.mjs';
import { scratchDir } from '../../../testing/pages/rig.mjs';

setUp();

browserTest('video: polled every 3 s, played looping; 21 failed polls in a row end the wait', async () => {
  await setModels([...TEXT, 'wan-video']);
  const mp4 = path.join(scratchDir('chat-mp4-'), 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=orange:s=64x64:d=1', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart', mp4]);
  const page = await openChat({ clock: true });
  await chat.rig.script({ path: '/v1/videos', body: { id: 'vid1', status: 'queued' } });
  await chat.rig.script({ path: '/v1/videos/vid1', body: { id: 'vid1', status: 'in_progress' } });
  await chat.rig.script({ path: '/v1/videos/vid1', body: { id: 'vid1', status: 'completed' } });
  await chat.rig.script({ path: '/v1/videos/vid1/content', body: fs.readFileSync(mp4, 'latin1'), content_type: 'video/mp4' });
  await say(page, '/视频 海边日落');
  const job = (id, polls, misses = 0) => page.locator(`.msg.job[data-video="${id}"][data-polls="${polls}"][data-misses="${misses}"]`).waitFor();
  const polls = async () => (await requestsTo('/v1/videos/vid1')).length;
  await job('vid1', 0);
  await page.clock.runFor(2_900);
  assert.equal(await polls(), 0);
  await page.clock.runFor(100);
  await job('vid1', 1);
  assert.equal(await polls(), 1);
  await page.locator('.msg.job', { hasText: '正在生成' }).waitFor();
  await page.clock.runFor(3_000);
  const video = lastAnswer(page).locator('.media video');
  await video.waitFor();
  assert.equal(await polls(), 2);
  assert.equal(await video.evaluate((v) => v.loop && v.controls), true);

  await chat.rig.script({ path: '/v1/videos', body: { id: 'vid2', status: 'queued' } });
  await chat.rig.script({ path: '/v1/videos/vid2', status: 500, body: { error: { message: 'busy' } }, count: 21 });
  await page.locator('.new').click();
  await say(page, '/视频 下雨的街道');
  for (let i = 0; i < 21; i++) {
    await job('vid2', i, i);
    await page.clock.runFor(3_000);
  }
  await page.locator('#failure', { hasText: '和服务器的连接断了。视频可能还在做，稍后到对话里再看。' }).waitFor();
  assert.equal((await requestsTo('/v1/videos/vid2')).length, 21);
  chat.rig.expectClean(page);
  await page.context().close();
});

browserTest('search: NO sends none, search words ask the search, nothing found for fresh facts says so', async () => {
  await setModels(TEXT);
  const page = await openChat({ web: true });
  const completion = (content) => ({ path: '/v1/chat/completions', body: { choices: [{ message: { content } }] } });
  await chat.rig.script(completion('NO'));
  await streamOnce([{ content: '你好！' }]);
  await say(page, '你好，最近怎么样');
  await lastAnswer(page).locator('.body', { hasText: '你好！' }).waitFor();
  const routing = JSON.parse((await requestsTo('/v1/chat/completions')).at(-2).body);
  assert.equal(routing.model, 'chat-default');
  assert.equal(routing.max_tokens, 40);
  assert.equal(routing.temperature, 0);
  assert.equal(routing.stream, false);
  assert.equal((await requestsTo('/api/search')).length, 0);

  await chat.rig.script(completion('"上海 天气"'));
  await chat.rig.script({ path: '/api/search', body: { results: [{ title: '上海天气预报', url: 'https://weather.example/sh', snippet: '晴' }, { title: '无地址' }, { title: 'ftp', url: 'ftp://x' }] } });
  await streamOnce([{ content: '上海今天晴 [1]。' }]);
  await say(page, '上海明天会下雨吗');
  const sources = lastAnswer(page).locator('.sources');
  await sources.waitFor();
  assert.equal(await sources.textContent(), '来源：[1] 上海天气预报');
  assert.equal(new URL('http://x' + (await requestsTo('/api/search')).at(-1).path + '?' + (await requestsTo('/api/search')).at(-1).query).searchParams.get('q'), '上海 天气');
  const answered = JSON.parse((await requestsTo('/v1/chat/completions')).at(-1).body);
  assert.match(answered.messages[0].content, /\[1\] 上海天气预报\n晴\nhttps:\/\/weather\.example\/sh/);

  await chat.rig.script({ path: '/v1/chat/completions', status: 503, body: { error: { message: 'busy' } } });
  await chat.rig.script({ path: '/api/search', body: { results: [] } });
  await streamOnce([{ content: '按已有知识：多云。' }]);
  await say(page, '今天上海天气');
  await lastAnswer(page).locator('.note', { hasText: '这个问题需要最新信息，但这次没有搜到可用的网页，按已有知识回答。' }).waitFor();
  assert.equal(new URL('http://x/?' + (await requestsTo('/api/search')).at(-1).query).searchParams.get('q'), '今天上海天气');
  chat.rig.expectClean(page);
  await page.context().close();
});

browserTest('sending limits and text attachments', async () => {
  await setModels(TEXT);
  const page = await openChat();
  await page.locator('#input').fill('字'.repeat(1500));
  assert.equal(await page.locator('#count').textContent(), '1500 / 20000');
  await page.locator('#input').fill('字'.repeat(1499));
  assert.equal(await page.locator('#count').isVisible(), false);
  await page.locator('#input').fill('字'.repeat(20001));
  await page.locator('#input').press('Enter');
  await page.locator('#notice', { hasText: '这段内容有 20001 字，超过了 20000 字。可以分成几段发。' }).waitFor();
  assert.equal(await page.locator('.msg').count(), 0);
  await page.locator('#input').fill('');

  await page.locator('#file-input').setInputFiles({ name: 'data.txt', mimeType: 'text/plain', buffer: Buffer.from('ab\u0000cd') });
  await page.locator('#notice', { hasText: '这不像是文本文件，没有放进来。' }).waitFor();
  await page.locator('#file-input').setInputFiles({ name: 'big.log', mimeType: 'text/plain', buffer: Buffer.alloc(201 * 1024, 'a') });
  await page.locator('#notice', { hasText: '文件太大（201 KB），最多 200 KB。' }).waitFor();
  const py = 's = """\n````\n"""\nprint(s)\n';
  await page.locator('#file-input').setInputFiles({ name: 'fence.py', mimeType: 'text/x-python', buffer: Buffer.from(py) });
  await page.waitForFunction(() => document.querySelector('#input').value.startsWith('文件：'));
  assert.equal(await page.locator('#input').inputValue(), '文件：fence.py\n`````py\n' + py + '`````\n');
  chat.rig.expectClean(page);
  await page.context().close();
});

browserTest('editing the first message drops every answer; regenerating keeps versions', async () => {
  await setModels(TEXT);
  const page = await openChat();
  await streamOnce([{ content: '第一个回答' }]);
  await say(page, '第一个问题');
  await lastAnswer(page).locator('.body', { hasText: '第一个回答' }).waitFor();
  await streamOnce([{ content: '第二个回答' }]);
  await say(page, '第二个问题');
  await lastAnswer(page).locator('.body', { hasText: '第二个回答' }).waitFor();

  await streamOnce([{ content: '重新生成的回答' }]);
  await lastAnswer(page).getByRole('button', { name: '重新生成' }).click();
  await lastAnswer(page).locator('.body', { hasText: '重新生成的回答' }).waitFor();
  assert.equal(await lastAnswer(page).locator('.versions').textContent(), '‹ 2 / 2 ›');
  await lastAnswer(page).locator('.versions button', { hasText: '‹' }).click();
  await lastAnswer(page).locator('.body', { hasText: '第二个回答' }).waitFor();

  await streamOnce([{ content: '改过之后的回答' }]);
  await page.locator('.msg.user').first().getByRole('button', { name: '编辑' }).click();
  await page.locator('textarea.edit').fill('改过的问题');
  await page.getByRole('button', { name: '保存并重新回答' }).click();
  await lastAnswer(page).locator('.body', { hasText: '改过之后的回答' }).waitFor();
  assert.deepEqual(await page.locator('.msg .body').allTextContents(), ['改过的问题', '改过之后的回答']);
  const sent = JSON.parse((await requestsTo('/v1/chat/completions')).at(-1).body);
  assert.deepEqual(sent.messages.slice(1), [{ role: 'user', content: '改过的问题' }]);
  chat.rig.expectClean(page);
  await page.context().close();
});

browserTest('share links: 60,000 characters are made, one more refused; a link opens read-only', async () => {
  await setModels(TEXT);
  const page = await openChat();
  // Text that deflate cannot shrink, grown until the link is exactly at the limit.
  const found = await page.evaluate(async () => {
    let seed = 7;
    const rnd = () => { seed ^= seed << 13; seed ^= seed >>> 17; seed ^= seed << 5; return (seed >>> 0) / 4294967296; };
    const pool = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    const text = (n) => { seed = 7; let s = ''; for (let i = 0; i < n; i++) s += pool[Math.floor(rnd() * pool.length)]; return s; };
    const conv = (n) => ({ title: 't', messages: [{ role: 'user', content: text(n) }] });
    let lo = 1000, hi = 70000;
    while (lo < hi) { const mid = (lo + hi) >> 1; const r = await DuvraChat.shareLink(conv(mid)); if (r.error || r.length >= 60000) hi = mid; else lo = mid + 1; }
    const out = {};
    for (let n = lo - 40; n < lo + 40; n++) {
      const r = await DuvraChat.shareLink(conv(n));
      if (r.length === 60000 && !out.at) out.at = n;
      if (r.error && !out.over) { out.over = n; out.error = r.error; }
    }
    return out;
  });
  assert.ok(found.at, 'a conversation whose link is exactly 60,000 characters is shared');
  assert.equal(found.error, '这个对话太长，放不进链接。可以用“导出”存成文件发给别人。');

  await streamOnce([{ content: '分享的回答' }]);
  await say(page, '分享的问题');
  await lastAnswer(page).locator('.body', { hasText: '分享的回答' }).waitFor();
  await page.getByRole('button', { name: '分享' }).click();
  const link = await page.locator('#share-link').inputValue();
  assert.match(link, /\/chat\/#share=[A-Za-z0-9_-]+$/);
  const viewer = await chat.rig.open(link.slice(chat.rig.base.length));
  await viewer.locator('.readonly-note', { hasText: '这是别人分享的对话。内容只在这个链接里，服务器没有保存。' }).waitFor();
  assert.deepEqual(await viewer.locator('.msg .body').allTextContents(), ['分享的问题', '分享的回答']);
  assert.equal(await viewer.locator('#input').isVisible(), false);
  assert.equal(await viewer.getByRole('button', { name: '编辑' }).count(), 0);
  chat.rig.expectClean(viewer);
  await viewer.context().close();
  await page.context().close();
});

