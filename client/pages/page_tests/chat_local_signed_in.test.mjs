// The signed-in chat page beside a model on this computer: a conversation with the local
// model keeps its words here, and a network conversation still routes on the network.
import assert from 'node:assert/strict';
import { chat, setUp, browserTest, TEXT, setModels, streamOnce, requestsTo, openChat, say, lastAnswer, tinyPNG } from './chat_rig.mjs';

setUp();

// What the gateway stand-in was sent after the first `skip` requests, each with its
// query decoded, so that words can be looked for in it.
async function sentAfter(skip) {
  return (await chat.rig.gatewayRequests()).slice(skip).map((r) => ({
    ...r, text: decodeURIComponent(String(r.query || '').replace(/\+/g, ' ')) + '\n' + (r.body || ''),
  }));
}
// The page's own calls for answers, wherever the core sends them on.
function answerCalls(page) {
  const calls = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/v1/chat/completions')) calls.push(JSON.parse(r.postData())); });
  return calls;
}
// The tiny model fills its context with one answer, so each message opens a conversation
// of its own.
async function askLocal(page, words) {
  if (await page.locator('.msg').count()) await page.locator('.new').click();
  await page.locator('#model-picker').selectOption('tiny-llama');
  await say(page, words);
  await lastAnswer(page).locator('.meta .model', { hasText: 'tiny-llama（本机）' }).waitFor({ timeout: 120_000 });
}

browserTest('a local conversation: nothing of it reaches the network, with the web switch on only the search words', async () => {
  chat.rig.placeLocalModel('tiny-llama');
  await setModels([...TEXT, 'flux-image']);
  const page = await openChat();
  const calls = answerCalls(page);
  const secret = '我的银行卡密码是 123456，帮我记住';
  const skip = (await chat.rig.gatewayRequests()).length;

  // The web switch off: the words go to the local engine only.
  await askLocal(page, secret);

  // On: no router is asked; words without fresh facts search nothing, and a question of
  // fresh facts sends exactly its own words to the search.
  await page.locator('#web-switch').check();
  await askLocal(page, secret);
  const question = '今天上海天气怎么样';
  await chat.rig.script({ path: '/api/search', body: { results: [{ title: '上海天气预报', url: 'https://weather.example/sh', snippet: '晴' }] } });
  await askLocal(page, question);
  assert.equal(await lastAnswer(page).locator('.sources').textContent(), '来源：[1] 上海天气预报', 'the search shows as in a network conversation');

  const sent = await sentAfter(skip);
  const holding = sent.filter((r) => ['123456', '银行卡', '天气', '上海'].some((w) => r.text.includes(w)));
  assert.deepEqual(holding.map((r) => [r.method, r.path, new URLSearchParams(r.query).get('q')]), [['GET', '/api/search', question]]);
  assert.deepEqual(sent.filter((r) => r.path === '/v1/chat/completions'), [], 'no routing call to a network model');
  assert.deepEqual(calls.map((c) => [c.model, c.stream]), [['tiny-llama', true], ['tiny-llama', true], ['tiny-llama', true]], 'one call per answer, none to route it');
  assert.match(calls[2].messages[0].content, /\[1\] 上海天气预报\n晴\nhttps:\/\/weather\.example\/sh/);

  // A picture on the network's maker gets the person's own words: a prompt written from
  // the conversation would carry it out.
  await chat.rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: tinyPNG() }] } });
  await say(page, '/图 一只猫');
  await lastAnswer(page).locator('.media img').waitFor();
  assert.equal(JSON.parse((await requestsTo('/v1/images/generations')).at(-1).body).prompt, '一只猫');
  assert.equal(calls.length, 3, 'nor was a prompt written here');
  assert.deepEqual((await sentAfter(skip)).filter((r) => r.path === '/v1/chat/completions'), []);
  chat.rig.expectClean(page);
  await page.context().close();
});

browserTest('a network conversation beside a local model routes on a network model', async () => {
  // No "chat-default": the router is the first network text model other than "auto" and
  // "chat-strong", never the local model listed first.
  chat.rig.placeLocalModel('tiny-llama');
  await setModels(['auto', 'chat-strong', 'deepseek-v4.1', 'qwen3-4b-instruct']);
  const page = await openChat({ web: true });
  await page.locator('#model-picker').selectOption('qwen3-4b-instruct');
  assert.equal(await page.evaluate(() => DuvraChat.state.models.find((m) => m.kind === 'text').id), 'tiny-llama');
  await chat.rig.script({ path: '/v1/chat/completions', body: { choices: [{ message: { content: 'NO' } }] } });
  await streamOnce([{ content: '你好！' }]);
  const skip = (await requestsTo('/v1/chat/completions')).length, searches = (await requestsTo('/api/search')).length;
  await say(page, '你好，最近怎么样');
  await lastAnswer(page).locator('.body', { hasText: '你好！' }).waitFor();
  const [routing, answer] = (await requestsTo('/v1/chat/completions')).slice(skip).map((r) => JSON.parse(r.body));
  assert.deepEqual([routing.model, routing.max_tokens, routing.stream], ['deepseek-v4.1', 40, false]);
  assert.match(routing.messages[1].content, /你好，最近怎么样/);
  assert.equal(answer.model, 'qwen3-4b-instruct');
  assert.equal((await requestsTo('/api/search')).length, searches, 'NO searches nothing');
  chat.rig.expectClean(page);
  await page.context().close();
});
