// The chat page signed in, with the network's models from the gateway stand-in: the picker,
// the kind of answer, streamed answers and their failures, pictures, videos, search, limits,
// rendering, versions and share links.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
  // One tenant for the whole file, with a balance.
  await rig.script({ path: '/v1/account', body: { tenant: 'acct-chat', balance: { available: 42 } }, count: 100000 });
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

const TEXT = ['auto', 'chat-strong', 'chat-default', 'deepseek-v4.1', 'deepseek-v4.1-flash', 'qwen3-4b-instruct'];
const setModels = (ids) => fetch(rig.gatewayURL + '/standin/models', { method: 'POST', body: JSON.stringify({ data: ids.map((id) => ({ id })) }) });
const sse = (deltas) => deltas.map((d) => 'data: ' + JSON.stringify({ choices: [{ delta: d }] }) + '\n\n').join('') + 'data: [DONE]\n\n';
const streamOnce = (deltas, extra = {}) => rig.script({ path: '/v1/chat/completions', action: 'stream', body: sse(deltas), content_type: 'text/event-stream', ...extra });
const requestsTo = async (p) => (await rig.gatewayRequests()).filter((r) => r.path === p);

// A chat page with the web switch off unless asked, so no routing call comes first.
async function openChat({ web = false, clock = false } = {}) {
  const page = await rig.open('/chat/', { clock, allowFailing: ['/v1/chat/completions', '/v1/mint/keys', '/api/bots', '/v1/images/generations', '/v1/videos'] });
  await page.locator('#input').waitFor();
  if (!web) await page.locator('#web-switch').uncheck();
  return page;
}
async function say(page, text) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
}
const lastAnswer = (page) => page.locator('.msg.assistant:not(.streaming)').last();
const chats = (page) => page.evaluate(() => new Promise((resolve) => {
  const r = indexedDB.open('duvra-chat', 1);
  r.onsuccess = () => { const q = r.result.transaction('chats').objectStore('chats').getAll(); q.onsuccess = () => resolve(q.result); };
}));

browserTest('the picker ranks and labels the offered text models and hides below two', async () => {
  await setModels([...TEXT, 'flux-image', 'wan-video', 'bge-embed', 'qwen3-asr-0.6b']);
  let page = await openChat();
  const labels = await page.locator('#model-picker option').allTextContents();
  assert.deepEqual(labels, ['自动（推荐）', '最强（聊天）', '快速（聊天）', 'DeepSeek V4.1 Flash 1017', 'Qwen3 4B']);
  assert.equal(await page.locator('#model-picker').inputValue(), 'auto');
  assert.equal(await page.locator('#account-entry').textContent().then((t) => t.startsWith('acct-chat')), true);
  assert.equal(await page.locator('#balance').textContent(), '余额 42');
  await page.context().close();

  await setModels(['qwen3-4b-instruct', 'flux-image']);
  page = await openChat();
  assert.equal(await page.locator('#model-picker').isVisible(), false);
  assert.equal(await page.locator('#send').isEnabled(), true);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('detectKind and the ranking on the page\'s own functions', async () => {
  await setModels(TEXT);
  const page = await openChat();
  const kinds = await page.evaluate(() => {
    const all = { image: true, video: true };
    const cases = [
      ['/图 一只猫', {}], ['/image a cat', {}], ['/视频 海边日落', {}], ['/文 画一只猫', {}], ['怎么画一只猫', {}],
      ['画出来', { history: true, ...all }], ['画出来', {}], ['好的，画出来', { history: true, ...all }], ['画出来', { history: true, video: true }],
      ['做成视频吧', { history: true, ...all }], ['画一只猫', { pics: true, ...all }], ['画一只橘猫在窗台上', {}],
      ['帮我生成一段海边日落的视频', {}], ['帮我设计一张海报', {}], ['make a short video of a cat', {}], ['draw me a picture of a dog', {}],
      ['为什么天空是蓝色的', {}], ['今天天气怎么样', {}], ['写一个排序函数', {}],
    ];
    return cases.map(([t, ctx]) => { const k = DuvraChat.detectKind(t, ctx); return [t, k.kind, k.text]; });
  });
  assert.deepEqual(kinds, [
    ['/图 一只猫', 'image', '一只猫'], ['/image a cat', 'image', 'a cat'], ['/视频 海边日落', 'video', '海边日落'], ['/文 画一只猫', 'text', '/文 画一只猫'],
    ['怎么画一只猫', 'text', '怎么画一只猫'], ['画出来', 'image', '画出来'], ['画出来', 'text', '画出来'], ['好的，画出来', 'image', '好的，画出来'],
    ['画出来', 'text', '画出来'], ['做成视频吧', 'video', '做成视频吧'], ['画一只猫', 'text', '画一只猫'], ['画一只橘猫在窗台上', 'image', '画一只橘猫在窗台上'],
    ['帮我生成一段海边日落的视频', 'video', '帮我生成一段海边日落的视频'], ['帮我设计一张海报', 'image', '帮我设计一张海报'],
    ['make a short video of a cat', 'video', 'make a short video of a cat'], ['draw me a picture of a dog', 'image', 'draw me a picture of a dog'],
    ['为什么天空是蓝色的', 'text', '为什么天空是蓝色的'], ['今天天气怎么样', 'text', '今天天气怎么样'], ['写一个排序函数', 'text', '写一个排序函数'],
  ]);
  const model = await page.evaluate(() => {
    const kinds = ['nomic-embed-text', 'qwen3-asr-0.6b', 'kokoro-82m', 'web-search', 'wan2.2-t2v', 'minimax-h3', 'flux-schnell', 'sdxl-turbo', 'qwen3-4b-instruct'].map((id) => DuvraChat.modelKind(id));
    const ranked = DuvraChat.pickerModels([
      { id: 'mimo-v2.6-flash' }, { id: 'qwen4-35b' }, { id: 'qwen4-35b-a3b' }, { id: 'other-model' }, { id: 'qwen3.8-27b' },
      { id: 'slowpoke', local: true, ready: true, slow: true, tps: 3 }, { id: 'quick', local: true, ready: true, tps: 40, size: 1 }, { id: 'quicker', local: true, ready: true, tps: 60, size: 1 },
      { id: 'code-default' }, { id: 'chat-strong' },
    ], '');
    const kept = DuvraChat.pickerModels([{ id: 'qwen4-35b' }, { id: 'qwen4-35b-a3b' }], 'qwen4-35b');
    const labels = [{ id: 'quick', local: true }, { id: 'slowpoke', local: true, slow: true }, { id: 'code-default' }, { id: 'wan-h3-video' }].map((m) => DuvraChat.modelLabel(m));
    const choice = DuvraChat.defaultModel([{ id: 'auto' }, { id: 'quick', local: true, ready: true, tps: 40 }, { id: 'quicker', local: true, ready: true, tps: 60 }], '', '');
    return { kinds, ranked, kept, labels, choice };
  });
  assert.deepEqual(model.kinds, ['embed', 'audio', 'audio', 'tool', 'video', 'video', 'image', 'image', 'text']);
  assert.deepEqual(model.ranked, ['chat-strong', 'code-default', 'quicker', 'quick', 'qwen4-35b-a3b', 'qwen3.8-27b', 'other-model', 'mimo-v2.6-flash', 'slowpoke']);
  assert.deepEqual(model.kept, ['qwen4-35b-a3b', 'qwen4-35b'], 'the open conversation\'s model stays');
  assert.deepEqual(model.labels, ['quick（本机）', 'slowpoke（本机，较慢）', '编程（推荐）', 'MiniMax H3']);
  assert.equal(model.choice, 'quicker', 'the fastest measured local model');
  await page.context().close();
});

browserTest('thinking from reasoning_content and from a <think> section lands folded', async () => {
  await setModels(TEXT);
  const page = await openChat();
  await streamOnce([{ reasoning_content: '先想一想' }, { reasoning_content: '，再回答。' }, { content: '答案是 42。' }]);
  await say(page, '生命的意义是什么');
  await lastAnswer(page).locator('.body', { hasText: '答案是 42。' }).waitFor();
  await streamOnce([{ content: '<think>偷偷' }, { content: '思考</think>\n\n好的，' }, { content: '明白了。' }]);
  await say(page, '再说一遍');
  await lastAnswer(page).locator('.body', { hasText: '好的，明白了。' }).waitFor();
  const thinks = page.locator('.msg.assistant details.think');
  assert.equal(await thinks.count(), 2);
  for (const [i, text] of [[0, '先想一想，再回答。'], [1, '偷偷思考']]) {
    const d = thinks.nth(i);
    assert.equal(await d.locator('summary').textContent(), '思考过程');
    assert.equal(await d.evaluate((el) => el.open), false, 'folded once done');
    assert.equal(await d.locator('.think-text').textContent(), text);
  }
  assert.equal((await lastAnswer(page).locator('.body').textContent()).includes('<think>'), false);
  const sent = JSON.parse((await requestsTo('/v1/chat/completions')).at(-1).body);
  assert.equal(sent.stream, true);
  assert.deepEqual(sent.chat_template_kwargs, { enable_thinking: false });
  assert.equal(sent.model, 'auto');
  assert.equal(sent.messages[0].role, 'system');
  assert.match(sent.messages[0].content, /今天是.*（用户所在时区）。/);
  assert.deepEqual(sent.messages.slice(1).map((m) => m.role), ['user', 'assistant', 'user']);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('Esc keeps the partial answer marked stopped; 402 and a broken stream read as failures', async () => {
  await setModels(TEXT);
  const page = await openChat();
  await streamOnce([{ content: '这是一半的' }, { content: '回答' }], { hold: true });
  await say(page, '讲一个很长的故事');
  await page.locator('.msg.streaming', { hasText: '这是一半的' }).waitFor();
  assert.equal(await page.locator('#send').textContent(), '停止');
  await page.keyboard.press('Escape');
  await lastAnswer(page).locator('.stopped', { hasText: '已停止' }).waitFor();
  assert.equal(await lastAnswer(page).locator('.body').textContent(), '这是一半的');
  assert.equal(await page.locator('#send').textContent(), '发送');

  await rig.script({ path: '/v1/chat/completions', status: 402, body: { error: { message: 'no credits left' } } });
  await say(page, '继续');
  await page.locator('#failure', { hasText: '点数用完了（402：no credits left）' }).waitFor();

  await page.locator('.new').click();
  await rig.script({ path: '/v1/chat/completions', action: 'cut', body: ': keep-alive\n\n', content_type: 'text/event-stream' });
  await say(page, '这次会断掉');
  const failure = page.locator('#failure');
  await failure.getByRole('button', { name: '重试' }).waitFor();
  assert.equal(await page.locator('.msg.assistant:not(.failure)').count(), 0, 'no answer is left behind');
  await page.waitForFunction(() => document.querySelectorAll('#chat-list .entry').length >= 2);
  const broken = (await chats(page)).find((c) => c.title === '这次会断掉');
  assert.deepEqual(broken.messages.map((m) => m.role), ['user'], 'the conversation is as it was before the answer');
  await streamOnce([{ content: '这次好了' }]);
  await failure.getByRole('button', { name: '重试' }).click();
  await lastAnswer(page).locator('.body', { hasText: '这次好了' }).waitFor();
  await page.context().close();
});

browserTest('answers render safely: links, fences, SVG cleaning and a script-free HTML preview', async () => {
  await setModels(TEXT);
  const page = await openChat();
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60" onload="window.pwned=1"><script>window.pwned=2</script>'
    + '<image href="https://example.com/x.png" width="10" height="10"/><rect width="120" height="60" fill="#f2b01e"/><circle cx="30" cy="30" r="20" fill="#1d9bf0"/></svg>';
  const answer = [
    '## 结果', '', '看 [这个](javascript:alert(1)) 和 [官网](https://example.com)。', '',
    '````markdown', '```python', 'print("still inside")', '```', '````', '',
    '```python', 'def add(a, b):', '    return a + b  # 求和', '```', '',
    '```svg', svg, '```', '',
    '```svg', '<svg><g></svg>', '```', '',
    '```html', '<p id="x">hi</p><script>document.title="ran"</script>', '```', '',
    '| 名称 | 值 |', '|---|---|', '| a | 1 |', '', '- 一', '  - 一点一', '- 二',
  ].join('\n');
  await streamOnce([{ content: answer.slice(0, 40) }, { content: answer.slice(40) }]);
  await say(page, '给我看看效果');
  const a = lastAnswer(page);
  await a.locator('.graphic img').waitFor();
  assert.equal(await a.locator('a', { hasText: '这个' }).count(), 0, 'javascript: is no link');
  assert.match(await a.locator('.body').textContent(), /\[这个\]\(javascript:alert\(1\)\)/);
  assert.equal(await a.locator('a', { hasText: '官网' }).getAttribute('rel'), 'noopener noreferrer');
  const blocks = a.locator('.code');
  const first = await blocks.nth(0).locator('pre').textContent();
  assert.equal(first, '```python\nprint("still inside")\n```', 'three backticks do not close four');
  assert.ok(await blocks.nth(1).locator('.tk-kw', { hasText: 'def' }).count() > 0, 'python is highlighted');
  assert.ok(await blocks.nth(1).locator('.tk-com').count() > 0);
  const src = await a.locator('.graphic img').getAttribute('src');
  const shown = decodeURIComponent(src.slice(src.indexOf(',') + 1));
  assert.ok(src.startsWith('data:image/svg+xml'));
  for (const gone of ['onload', '<script', 'example.com']) assert.equal(shown.includes(gone), false, gone);
  assert.match(shown, /viewBox="0 0 120 60"/);
  assert.equal(await a.locator('.code pre', { hasText: '<svg><g></svg>' }).count(), 1, 'an SVG that does not parse stays code');
  await a.locator('.code').nth(1).scrollIntoViewIfNeeded();
  await rig.screenshot(page, 'chat-conversation');
  const html = blocks.filter({ hasText: '<p id="x">' });
  await html.getByRole('button', { name: '预览' }).click();
  const frame = html.locator('iframe');
  assert.equal(await frame.getAttribute('sandbox'), '');
  await page.frameLocator('.code iframe').locator('#x').waitFor();
  assert.equal(await page.frames()[1].evaluate(() => document.title).catch(() => ''), '', 'no script of the preview ran');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await a.locator('table th').count(), 2);
  assert.equal(await a.locator('ul ul li').textContent(), '一点一');
  // The preview's blocked script is the only thing the browser reports.
  assert.deepEqual(page.problems.filter((p) => !/sandboxed|allow-scripts|script-src/.test(p)), []);
  await page.context().close();
});

browserTest('pictures: posted at 1024x1024, kept as media and shown after a reload; none offered declines', async () => {
  await setModels([...TEXT, 'flux-image']);
  const page = await openChat();
  const png = fs.readFileSync(new URL('../ui/logo.svg', import.meta.url)).length ? tinyPNG() : '';
  await rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: png }] } });
  await say(page, '/图 一只猫');
  await lastAnswer(page).locator('.media img').waitFor();
  const posted = JSON.parse((await requestsTo('/v1/images/generations')).at(-1).body);
  assert.deepEqual(posted, { model: 'flux-image', prompt: '一只猫', size: '1024x1024', n: 1 });
  const media = await page.evaluate(() => new Promise((resolve) => {
    const r = indexedDB.open('duvra-chat', 1);
    r.onsuccess = () => { const q = r.result.transaction('media').objectStore('media').getAllKeys(); q.onsuccess = () => resolve(q.result); };
  }));
  assert.equal(media.length, 1);
  assert.match(media[0], /^acct-chat\/[0-9a-f]{20}$/);
  await page.waitForFunction(() => document.querySelector('#chat-list .entry'));
  await page.reload();
  await page.locator('#chat-list .entry a', { hasText: '/图 一只猫' }).click();
  await lastAnswer(page).locator('.media img').waitFor();
  assert.ok(await lastAnswer(page).locator('.media img').evaluate((img) => img.decode().then(() => img.naturalWidth)) > 0);

  await page.evaluate(() => { DuvraChat.state.tenant = 'try-guest'; });
  await rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: png }] } });
  await page.locator('.new').click();
  await say(page, '画一只橘猫');
  await lastAnswer(page).locator('.media img').waitFor();
  assert.equal(JSON.parse((await requestsTo('/v1/images/generations')).at(-1).body).size, '768x768');
  await page.context().close();

  await setModels(TEXT);
  const p2 = await openChat();
  const before = (await requestsTo('/v1/models')).length;
  await say(p2, '画一只猫');
  await p2.locator('#failure', { hasText: '现在不能画图：提供画图的电脑暂时不在线。过一会儿再试，或者让我用文字回答。' }).waitFor();
  assert.equal((await requestsTo('/v1/models')).length, before + 1, 'the model list was asked once more');
  assert.equal(await p2.locator('#failure button').allTextContents().then((t) => t.join()), '重试,用文字回答');
  await p2.context().close();
});

browserTest('video: polled every 3 s, played looping; 21 failed polls in a row end the wait', async () => {
  await setModels([...TEXT, 'wan-video']);
  const mp4 = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'chat-mp4-')), 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=orange:s=64x64:d=1', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart', mp4]);
  const page = await openChat({ clock: true });
  await rig.script({ path: '/v1/videos', body: { id: 'vid1', status: 'queued' } });
  await rig.script({ path: '/v1/videos/vid1', body: { id: 'vid1', status: 'in_progress' } });
  await rig.script({ path: '/v1/videos/vid1', body: { id: 'vid1', status: 'completed' } });
  await rig.script({ path: '/v1/videos/vid1/content', body: fs.readFileSync(mp4, 'latin1'), content_type: 'video/mp4' });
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

  await rig.script({ path: '/v1/videos', body: { id: 'vid2', status: 'queued' } });
  await rig.script({ path: '/v1/videos/vid2', status: 500, body: { error: { message: 'busy' } }, count: 21 });
  await page.locator('.new').click();
  await say(page, '/视频 下雨的街道');
  for (let i = 0; i < 21; i++) {
    await job('vid2', i, i);
    await page.clock.runFor(3_000);
  }
  await page.locator('#failure', { hasText: '和服务器的连接断了。视频可能还在做，稍后到对话里再看。' }).waitFor();
  assert.equal((await requestsTo('/v1/videos/vid2')).length, 21);
  await page.context().close();
});

browserTest('search: NO sends none, search words ask the search, nothing found for fresh facts says so', async () => {
  await setModels(TEXT);
  const page = await openChat({ web: true });
  const completion = (content) => ({ path: '/v1/chat/completions', body: { choices: [{ message: { content } }] } });
  await rig.script(completion('NO'));
  await streamOnce([{ content: '你好！' }]);
  await say(page, '你好，最近怎么样');
  await lastAnswer(page).locator('.body', { hasText: '你好！' }).waitFor();
  const routing = JSON.parse((await requestsTo('/v1/chat/completions')).at(-2).body);
  assert.equal(routing.model, 'chat-default');
  assert.equal(routing.max_tokens, 40);
  assert.equal(routing.temperature, 0);
  assert.equal(routing.stream, false);
  assert.equal((await requestsTo('/api/search')).length, 0);

  await rig.script(completion('"上海 天气"'));
  await rig.script({ path: '/api/search', body: { results: [{ title: '上海天气预报', url: 'https://weather.example/sh', snippet: '晴' }, { title: '无地址' }, { title: 'ftp', url: 'ftp://x' }] } });
  await streamOnce([{ content: '上海今天晴 [1]。' }]);
  await say(page, '上海明天会下雨吗');
  const sources = lastAnswer(page).locator('.sources');
  await sources.waitFor();
  assert.equal(await sources.textContent(), '来源：[1] 上海天气预报');
  assert.equal(new URL('http://x' + (await requestsTo('/api/search')).at(-1).path + '?' + (await requestsTo('/api/search')).at(-1).query).searchParams.get('q'), '上海 天气');
  const answered = JSON.parse((await requestsTo('/v1/chat/completions')).at(-1).body);
  assert.match(answered.messages[0].content, /\[1\] 上海天气预报\n晴\nhttps:\/\/weather\.example\/sh/);

  await rig.script({ path: '/v1/chat/completions', status: 503, body: { error: { message: 'busy' } } });
  await rig.script({ path: '/api/search', body: { results: [] } });
  await streamOnce([{ content: '按已有知识：多云。' }]);
  await say(page, '今天上海天气');
  await lastAnswer(page).locator('.note', { hasText: '这个问题需要最新信息，但这次没有搜到可用的网页，按已有知识回答。' }).waitFor();
  assert.equal(new URL('http://x/?' + (await requestsTo('/api/search')).at(-1).query).searchParams.get('q'), '今天上海天气');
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
  rig.expectClean(page);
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
  const viewer = await rig.open(link.slice(rig.base.length));
  await viewer.locator('.readonly-note', { hasText: '这是别人分享的对话。内容只在这个链接里，服务器没有保存。' }).waitFor();
  assert.deepEqual(await viewer.locator('.msg .body').allTextContents(), ['分享的问题', '分享的回答']);
  assert.equal(await viewer.locator('#input').isVisible(), false);
  assert.equal(await viewer.getByRole('button', { name: '编辑' }).count(), 0);
  rig.expectClean(viewer);
  await viewer.context().close();
  await page.context().close();
});

// A 2x2 PNG, Base64.
function tinyPNG() {
  return 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
}
