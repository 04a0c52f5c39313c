// The chat page signed in, with the network's models from the gateway stand-in: the picker,
// the kind of answer, streamed answers and their failures, rendering and pictures.
import assert from 'node:assert/strict';
import { chat, setUp, browserTest, TEXT, setModels, streamOnce, requestsTo, openChat, say, lastAnswer, chats, tinyPNG } from './chat_rig.mjs';

setUp();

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
  chat.rig.expectClean(page);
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
  chat.rig.expectClean(page);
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
  chat.rig.expectClean(page);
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

  await chat.rig.script({ path: '/v1/chat/completions', status: 402, body: { error: { message: 'no credits left' } } });
  await say(page, '继续');
  await page.locator('#failure', { hasText: '点数用完了（402：no credits left）' }).waitFor();

  await page.locator('.new').click();
  await chat.rig.script({ path: '/v1/chat/completions', action: 'cut', body: ': keep-alive\n\n', content_type: 'text/event-stream' });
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
  chat.rig.expectClean(page);
  await page.context().close();
});

browserTest('every dialog of the chat page closes on Esc and gives the focus back to its button', async () => {
  await setModels(TEXT);
  const page = await openChat();
  for (const [button, title] of [[page.locator('#settings-button'), '设置'], [page.getByRole('button', { name: '对话设置' }), '对话设置']]) {
    await button.focus();
    await button.press('Enter');
    const dialog = page.getByRole('dialog', { name: title });
    await dialog.waitFor();
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), title + ': the focus moves into the dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('#overlay').isHidden(), true, title);
    assert.ok(await button.evaluate((b) => b === document.activeElement), title + ': the focus is back on its button');
  }
  chat.rig.expectClean(page);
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
  await chat.rig.screenshot(page, 'chat-conversation');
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
  const png = tinyPNG();
  await chat.rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: png }] } });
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
  await chat.rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: png }] } });
  await page.locator('.new').click();
  await say(page, '画一只橘猫');
  await lastAnswer(page).locator('.media img').waitFor();
  assert.equal(JSON.parse((await requestsTo('/v1/images/generations')).at(-1).body).size, '768x768');
  chat.rig.expectClean(page);
  await page.context().close();

  await setModels(TEXT);
  const p2 = await openChat();
  const before = (await requestsTo('/v1/models')).length;
  await say(p2, '画一只猫');
  await p2.locator('#failure', { hasText: '现在不能画图：提供画图的电脑暂时不在线。过一会儿再试，或者让我用文字回答。' }).waitFor();
  assert.equal((await requestsTo('/v1/models')).length, before + 1, 'the model list was asked once more');
  assert.equal(await p2.locator('#failure button').allTextContents().then((t) => t.join()), '重试,用文字回答');
  chat.rig.expectClean(p2);
  await p2.context().close();
});

