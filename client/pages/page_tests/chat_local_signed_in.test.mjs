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
// The page's own calls for answers, wherever the core sends them on, and the line each
// call without streaming (a routing call) got back.
function answerCalls(page) {
  const calls = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/v1/chat/completions')) calls.push(JSON.parse(r.postData())); });
  calls.lines = [];
  page.on('response', (r) => {
    if (r.request().method() !== 'POST' || !r.url().endsWith('/v1/chat/completions') || JSON.parse(r.request().postData()).stream) return;
    calls.lines.push(r.json().then((d) => d?.choices?.[0]?.message?.content ?? null, () => null));
  });
  return calls;
}
// The query a routing line makes, as the page reads it.
const queryOf = (line) => {
  if (line == null || /^no/i.test(line.trim())) return '';
  return line.trim().split('\n')[0].trim().replace(/^["'“”‘’「」]+|["'“”‘’「」]+$/g, '').slice(0, 100);
};
// The tiny model fills its context with one answer, so each message opens a conversation
// of its own.
async function askLocal(page, words) {
  if (await page.locator('.msg').count()) await page.locator('.new').click();
  await page.locator('#model-picker').selectOption('tiny-llama');
  await say(page, words);
  await lastAnswer(page).locator('.meta .model', { hasText: 'tiny-llama（本机）' }).waitFor({ timeout: 120_000 });
}

browserTest('a local conversation: nothing of it reaches the network, with the web switch on only the local model\'s search words', async () => {
  chat.rig.placeLocalModel('tiny-llama');
  await setModels([...TEXT, 'flux-image']);
  const page = await openChat();
  const calls = answerCalls(page);
  const secret = '我的信用卡号是 4111 1111 1111 1111，今天美元汇率是多少？';
  const skip = (await chat.rig.gatewayRequests()).length;

  // The hint follows the chosen model.
  await page.locator('#model-picker').selectOption('qwen3-4b-instruct');
  assert.match(await page.locator('#hint').textContent(), /志愿者节点/);
  await page.locator('#model-picker').selectOption('tiny-llama');
  assert.equal(await page.locator('#hint').textContent(), '在这台电脑上运行，不联网也能用。开着“联网”时，只有回答里显示的搜索词会发到网上。');

  // The web switch off: the words go to the local engine only, and no router is asked.
  await askLocal(page, secret);
  assert.deepEqual(calls.map((c) => [c.model, c.stream]), [['tiny-llama', true]]);

  // On: the local model itself routes, here, with the router's limits; only its line may
  // leave, and it is shown in the answer.
  await page.locator('#web-switch').check();
  await chat.rig.script({ path: '/api/search', body: { results: [{ title: '美元汇率', url: 'https://rates.example/usd', snippet: '7.1' }] } });
  await askLocal(page, secret);
  const routing = calls[1];
  assert.deepEqual([routing.model, routing.stream, routing.max_tokens, routing.temperature, routing.chat_template_kwargs], ['tiny-llama', false, 40, 0, { enable_thinking: false }]);
  assert.match(routing.messages[1].content, /4111/, 'the router reads the conversation here');
  assert.equal(calls.lines.length, 1, 'the routing call was answered before the answer began');
  const q = queryOf(await calls.lines[0]);
  const searches = (await sentAfter(skip)).filter((r) => r.path === '/api/search').map((r) => new URLSearchParams(r.query).get('q'));
  assert.deepEqual(searches, q ? [q] : [], 'at most one search, for the local model\'s line');
  assert.equal(await lastAnswer(page).locator('.searched').count(), q ? 1 : 0);
  if (q) assert.equal(await lastAnswer(page).locator('.searched').textContent(), '搜索：' + q);
  await chat.rig.screenshot(page, 'local-search-words');

  // A router that fails searches nothing, even for a question of fresh facts: the question
  // itself never leaves.
  await page.route('**/v1/chat/completions', (route) => (JSON.parse(route.request().postData()).stream ? route.continue() : route.abort()));
  const question = '今天上海天气怎么样';
  await askLocal(page, question);
  assert.equal(calls.length, 5, 'a failed routing call and an answer');
  assert.equal(await lastAnswer(page).locator('.searched, .sources').count(), 0);
  await page.unroute('**/v1/chat/completions');

  const sent = await sentAfter(skip);
  const holding = sent.filter((r) => ['4111', '信用卡', '天气', '上海'].some((w) => r.text.includes(w)));
  assert.deepEqual(holding.filter((r) => !(r.path === '/api/search' && new URLSearchParams(r.query).get('q') === q)), [], 'no word of the conversation but the local model\'s line');
  assert.ok(!sent.some((r) => r.text.replace(/\s+/g, ' ').includes(secret.replace(/\s+/g, ' ').slice(0, 20))), 'never the question');
  assert.deepEqual(sent.filter((r) => r.path === '/v1/chat/completions'), [], 'no routing call to a network model');
  assert.deepEqual(calls.map((c) => c.model), Array(5).fill('tiny-llama'));

  // A picture on the network's maker gets the person's own words: a prompt written from
  // the conversation would carry it out.
  await chat.rig.script({ path: '/v1/images/generations', body: { data: [{ b64_json: tinyPNG() }] } });
  await say(page, '/图 一只猫');
  await lastAnswer(page).locator('.media img').waitFor();
  assert.equal(JSON.parse((await requestsTo('/v1/images/generations')).at(-1).body).prompt, '一只猫');
  assert.equal(calls.length, 5, 'nor was a prompt written here');
  assert.deepEqual((await sentAfter(skip)).filter((r) => r.path === '/v1/chat/completions'), []);
  await chat.rig.screenshot(page, 'local-signed-in-search');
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
