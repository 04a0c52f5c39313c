// The hive assistant and the agent store against the gateway stand-in, which plays the
// dispatcher and its one host: a task made from the Build view's idea is sealed in the
// page and opened by the host's own code, its progress and result come back sealed to the
// page's reply key; the store lists the stand-in's catalog and opens an agent on the
// assistant; the inbox resolves approvals and marks briefings read through the client.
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
const browserTest = (name, fn) => test(name, async (t) => {
  if (!rig) return t.skip('no Chromium at /usr/bin/chromium');
  try {
    await fn(t);
  } catch (e) {
    e.message += '\n' + (await rig.describePages(t.name.slice(0, 24).replace(/\W+/g, '-')));
    throw e;
  }
});

const standin = async (p, body) => (await fetch(rig.gatewayURL + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })).json();
const submits = async () => (await rig.gatewayRequests()).filter((r) => r.method === 'POST' && r.path === '/hive/v1/tasks');

browserTest('搭建 → 造智能体 → 开始 opens the hive page with the idea filled in and makes a sealed task', async () => {
  const idea = '每天帮我整理行业新闻，<b>附上出处</b>';
  const page = await rig.open('/#/build');
  await page.getByRole('button', { name: '造智能体' }).click();
  await page.locator('.card textarea').fill(idea);
  const popup = page.waitForEvent('popup');
  await page.getByRole('button', { name: '开始', exact: true }).click();
  const tab = await popup;
  const opened = new URL(tab.url());
  assert.equal(opened.pathname, '/console/hive');
  assert.equal(opened.searchParams.get('new'), '1');
  assert.equal(opened.searchParams.get('idea'), idea);
  await tab.locator('#task').waitFor();
  assert.equal(await tab.locator('#task').inputValue(), idea);
  await page.context().close();

  // The same address in a page whose problems are watched from its first line.
  const hive = await rig.open(opened.pathname + opened.search);
  await hive.locator('#task').waitFor();
  assert.equal(await hive.locator('#task').inputValue(), idea);
  assert.equal(await hive.evaluate(() => document.activeElement.id), 'task');
  await hive.locator('#hive-status', { hasText: '网络上' }).waitFor();
  assert.match(await hive.locator('#hive-status').innerText(), /^网络上 1 台主机空闲，\d+ 个任务在做；今天已用 \d+ \/ 50 个任务。$/);

  await hive.locator('#start-go').click();
  await hive.waitForURL(/\/console\/hive\?task=[0-9a-f]{24}$/);
  const id = new URL(hive.url()).searchParams.get('task');

  // What went over the wire holds none of the task in the clear, and the host opened it.
  const sent = (await submits()).at(-1);
  assert.equal(sent.header.Authorization.startsWith('Bearer sk-tam-trial-'), true, 'the client adds the key');
  assert.equal(sent.header['X-Tamsel'], undefined, 'the guard header stays in the client');
  const body = JSON.parse(sent.body);
  assert.deepEqual(Object.keys(body).sort(), ['bundle', 'id', 'keys', 'reply', 'tier']);
  assert.equal(body.id, id);
  assert.deepEqual(Object.keys(body.keys), ['standin-host-1']);
  assert.match(body.reply, /^[A-Za-z0-9_-]{87}$/);
  assert.equal(sent.body.includes('整理行业新闻'), false);
  assert.equal(Buffer.from(body.bundle, 'base64').toString('utf8').includes('整理行业新闻'), false);
  const task = (await standin('/standin/hive/tasks')).tasks.find((t) => t.id === id);
  assert.deepEqual({ name: task.name, task: task.task, model: task.model, max_steps: task.max_steps, reply: task.reply },
    { name: 'hive-' + id, task: idea, model: 'chat-strong', max_steps: 20, reply: body.reply });
  const kept = await hive.evaluate((id) => window.HiveVault.get(id), id);
  assert.equal(kept.reply.public, body.reply);
  assert.match(kept.master, /^[0-9a-f]{64}$/);

  // Progress and result, sealed to the page's reply key, open in the page.
  await hive.locator('#task-result #result-text').waitFor();
  assert.equal(await hive.locator('#result-text').innerText(), '已完成：' + idea);
  assert.equal(await hive.locator('.task-head .badge').innerText(), '已完成');
  assert.equal(await hive.locator('#task-progress').innerText(), '步数 2\ntokens 420');
  assert.equal(await hive.locator('#task-title').innerText(), idea.slice(0, 60));
  assert.equal(await hive.locator('#task-cancel').isHidden(), true);
  const file = hive.locator('.files li');
  assert.match(await file.innerText(), /output\/result\.md（1 KB）/);
  const download = hive.waitForEvent('download');
  await file.getByRole('button', { name: '下载' }).click();
  assert.equal((await download).suggestedFilename(), 'result.md');
  rig.expectClean(hive);
  console.log('screenshot:', await rig.screenshot(hive, 'hive-task'));

  // Another browser has no keys for it: the state shows, the content does not.
  const other = await rig.open('/console/hive?task=' + id);
  await other.locator('.notice', { hasText: '钥匙不在这个浏览器里' }).waitFor();
  await other.locator('.task-head .badge', { hasText: '已完成' }).waitFor();
  assert.equal(await other.locator('#result-text').count(), 0);
  await other.context().close();
  await hive.context().close();
});

browserTest('a task the host cannot open is refused, and the page keeps no keys for it', async () => {
  const page = await rig.open('/console/hive?new=1&idea=' + encodeURIComponent('写一封感谢信'));
  await rig.script({ path: '/hive/v1/hosts', body: { hosts: [{ id: 'standin-host-1', public: 'BAD' }] } });
  await page.locator('#start-go').click();
  await page.locator('#start-out.bad').waitFor();
  assert.match(await page.locator('#start-out').innerText(), /^没能开始：/);
  assert.equal(await page.evaluate(() => window.HiveVault.list().length), 0);

  // A host that answers but cannot open what it got: the dispatcher's refusal is shown.
  await rig.script({ path: '/hive/v1/tasks', status: 400, body: { error: { message: 'task key: the envelope is not for this key, or was changed' } } });
  await page.locator('#start-go').click();
  await page.locator('#start-out', { hasText: 'the envelope is not for this key' }).waitFor();
  assert.equal(await page.evaluate(() => window.HiveVault.list().length), 0, 'a refused task leaves no keys behind');
  assert.equal(await page.locator('#start-go').isEnabled(), true);
  await page.context().close();
});

browserTest('a blocked step waits for the person\'s decision; a result page previews in its frame and becomes a space; a held task is cancelled', async () => {
  const html = '<!doctype html><title>周报</title><h1>本周进展</h1><script>document.body.append("脚本跑了")</script>';
  await standin('/standin/hive/task', {
    state: 'blocked', hold: true, reason: '要删除 build 目录', recommended: 'skip',
    files: [{ name: 'output/周报.html', data: Buffer.from(html).toString('base64') }],
  });
  const page = await rig.open('/console/hive?new=1&idea=' + encodeURIComponent('做一页周报网页'));
  await page.locator('#start-go').click();
  await page.waitForURL(/\?task=/);
  const id = new URL(page.url()).searchParams.get('task');
  const decide = page.locator('#task-decide');
  await decide.getByText('这一步需要你决定（主机建议：跳过）。').waitFor();
  assert.equal(await page.locator('.task-head .badge').innerText(), '等你决定');
  assert.equal(await page.locator('#task-note').innerText(), '要删除 build 目录');
  assert.equal(await decide.locator('button.primary').getAttribute('data-decision'), 'skip');
  await decide.getByRole('button', { name: '跳过这一步' }).click();
  await page.locator('#result-text').waitFor();
  assert.equal(await decide.isHidden(), true);
  assert.equal((await standin('/standin/hive/tasks')).tasks.find((t) => t.id === id).decision, 'skip');

  // The result's page runs in the preview frame, with its script and no network.
  const row = page.locator('.files li', { hasText: 'output/周报.html' });
  await row.getByRole('button', { name: '预览' }).click();
  const frame = page.frameLocator('iframe.preview-frame');
  await frame.getByText('本周进展').waitFor();
  await frame.getByText('脚本跑了').waitFor();
  await page.getByRole('button', { name: '存为 AI 空间' }).click();
  await page.getByRole('button', { name: '已存为 AI 空间' }).waitFor();
  const spaces = JSON.parse((await rig.coreFetch(page, '/api/spaces')).text).spaces;
  const kept = spaces.find((sp) => sp.name === '周报');
  assert.ok(kept, JSON.stringify(spaces));
  rig.expectClean(page);

  // A task held at work is cancelled from the page.
  await standin('/standin/hive/task', { state: 'running', hold: true });
  await page.goto(rig.base + '/console/hive?new=1&idea=' + encodeURIComponent('一直做下去的任务'));
  await page.locator('#start-go').click();
  await page.waitForURL(/\?task=/);
  const held = new URL(page.url()).searchParams.get('task');
  await page.locator('.task-head .badge', { hasText: '进行中' }).waitFor();
  await page.locator('#task-cancel').click();
  await page.locator('.task-head .badge', { hasText: '已取消' }).waitFor();
  assert.equal(await page.locator('#task-cancel').isHidden(), true);
  assert.equal((await standin('/standin/hive/tasks')).tasks.find((t) => t.id === held).state, 'cancelled');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the agent store lists the stand-in\'s agents and opens one on the hive assistant', async () => {
  const catalog = await (await fetch(rig.gatewayURL + '/v1/agents')).json();
  const page = await rig.open('/console/agents');
  const cards = page.locator('.agent-card');
  await page.locator('.agent-card[data-agent="summarize"] .tag', { hasText: '运行' }).waitFor();
  assert.equal(await cards.count(), catalog.agents.length);
  const newestFirst = [...catalog.agents].sort((a, b) => b.added.localeCompare(a.added)).map((a) => a.id);
  assert.deepEqual(await cards.evaluateAll((cs) => cs.map((c) => c.dataset.agent)), newestFirst);
  assert.equal(await page.locator('.agent-card[data-agent="summarize"] .tag', { hasText: '运行' }).innerText(), '运行 1280 次');
  assert.equal(await page.locator('.cats button').count(), catalog.categories.length + 1);
  await page.locator('#showcase a', { hasText: '三十页年报，一页要点' }).waitFor();
  assert.equal(await page.locator('#showcase a').first().getAttribute('href'), '/console/hive?agent=summarize');

  // A category, then words within it.
  await page.locator('.cats button', { hasText: '表格与单据' }).click();
  const tables = catalog.agents.filter((a) => a.category === 'tables').length;
  assert.equal(await cards.count(), tables);
  assert.equal(await page.locator('#agents-title').innerText(), `表格与单据（${tables}）`);
  await page.locator('#search').fill('发票');
  assert.ok(await cards.count() >= 1);
  assert.ok(await cards.count() < tables);
  await page.locator('#search').fill('没有这样的词xyz');
  await page.locator('.empty', { hasText: '没有找到合适的智能体' }).waitFor();
  await page.locator('#search').fill('');
  await page.locator('.cats button', { hasText: '全部' }).click();
  assert.equal(await cards.count(), catalog.agents.length);

  // "帮我挑": a model names agents for the need; only the catalog's own IDs count.
  await rig.script({ path: '/v1/chat/completions', body: { choices: [{ message: { role: 'assistant', content: 'meeting-notes\nno-such-agent\nsummarize\nmeeting-notes' } }] } });
  await page.locator('#pick-need').fill('把会议录音整理成纪要');
  await page.locator('#pick-go').click();
  await page.locator('#agents-title', { hasText: '为你挑的（2）' }).waitFor();
  assert.deepEqual(await cards.evaluateAll((cs) => cs.map((c) => c.dataset.agent)), ['meeting-notes', 'summarize']);
  const asked = JSON.parse((await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions').at(-1).body);
  assert.equal(asked.model, 'auto');
  assert.equal(asked.messages[1].content, '把会议录音整理成纪要');
  assert.ok(asked.messages[0].content.includes('summarize: ' + catalog.agents.find((a) => a.id === 'summarize').name.zh));
  await page.locator('.cats button', { hasText: '全部' }).click();
  assert.equal(await cards.count(), catalog.agents.length, 'a category shows the store again');
  rig.expectClean(page);
  console.log('screenshot:', await rig.screenshot(page, 'agent-store'));

  // An agent's card opens its details, and from there the hive assistant.
  const summarize = catalog.agents.find((a) => a.id === 'summarize');
  await page.locator('.agent-card[data-agent="summarize"]').click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText(summarize.give.zh).waitFor();
  assert.equal(await dialog.locator('#use-agent').getAttribute('href'), '/console/hive?agent=summarize');
  await dialog.locator('#use-agent').click();
  await page.waitForURL(/\/console\/hive\?agent=summarize$/);
  await page.locator('#agent-name', { hasText: summarize.name.zh }).waitFor();
  await page.locator('.tag', { hasText: '已运行 1280 次' }).waitFor();
  await page.locator('.examples button').first().click();
  assert.equal(await page.locator('#task').inputValue(), summarize.examples[0].zh);
  await page.locator('#start-go').click();
  await page.locator('#start-out', { hasText: '这个智能体需要你先选文件。' }).waitFor();
  await page.locator('#task-files').setInputFiles({ name: '年报.txt', mimeType: 'text/plain', buffer: Buffer.from('营收增长 12%') });
  await page.locator('#start-go').click();
  await page.waitForURL(/\?task=/);
  const id = new URL(page.url()).searchParams.get('task');
  const sent = JSON.parse((await submits()).at(-1).body);
  assert.equal(sent.agent, 'summarize');
  assert.equal(sent.tier, summarize.tier);
  const task = (await standin('/standin/hive/tasks')).tasks.find((t) => t.id === id);
  assert.equal(task.task, summarize.examples[0].zh);
  assert.equal(task.max_steps, summarize.max_steps);
  assert.ok(task.system.length > 100, 'the agent\'s own prompt travels sealed in the bundle');
  assert.deepEqual(task.files, [{ name: '年报.txt', data: Buffer.from('营收增长 12%').toString('base64') }]);
  await page.locator('#result-text').waitFor();

  // Back in the store, the task is listed with its state and opens on the assistant.
  await page.goto(rig.base + '/console/agents');
  const mine = page.locator('#my-tasks a').first();
  await mine.locator('.badge.done').waitFor();
  assert.equal(await mine.getAttribute('href'), '/console/hive?task=' + id);

  // An agent the store does not have.
  await page.goto(rig.base + '/console/hive?agent=no-such-agent');
  await page.locator('.notice.bad', { hasText: '商店里没有这个智能体：no-such-agent' }).waitFor();
  await page.context().close();
});

browserTest('briefings, approvals and bot teams beside the task, through the client\'s relay', async () => {
  await standin('/standin/hive/inbox', {
    briefings: [{ id: 'b1', bot_id: 'news', title: '今日行业简报', summary: '三条值得看的新闻' }],
    approvals: [{ id: 'a1', tool: 'publish', summary: '发布周报到公众号', cost: 0.5 }, { id: 'a2', tool: 'shell', target: 'rm -rf build' }],
  });
  const page = await rig.open('/console/hive');
  const inbox = page.locator('#inbox-list');
  await inbox.locator('.approval').nth(1).waitFor();
  assert.deepEqual(await inbox.locator('.approval b').allInnerTexts(), ['⚠ 待审批敏感操作 · publish', '⚠ 待审批敏感操作 · shell']);
  assert.deepEqual(await inbox.locator('.approval p').allInnerTexts(), ['发布周报到公众号 (预计 0.5 积分)', 'rm -rf build']);
  assert.equal(await inbox.locator('.briefing b').innerText(), '✦ 今日行业简报');

  await inbox.locator('.approval').first().getByRole('button', { name: '同意' }).click();
  await inbox.locator('.approval').nth(1).waitFor({ state: 'detached' });
  await inbox.locator('.approval').getByRole('button', { name: '拒绝' }).click();
  await inbox.locator('.approval').waitFor({ state: 'detached' });
  await inbox.locator('.briefing').getByRole('button', { name: '已读' }).click();
  await inbox.getByText('暂无未读云端简报或待审批操作。').waitFor();
  const kept = await standin('/standin/hive/inbox');
  assert.deepEqual(kept.resolved, { a1: { approved: true, note: 'owner approved' }, a2: { approved: false, note: 'owner rejected' } });
  assert.deepEqual(kept.read, { b1: true });

  const teams = page.locator('#team-list .team');
  assert.deepEqual(await teams.locator('b').allInnerTexts(), ['深度调研团队（Chief of Staff）', '全自动研发与自测团队', '每日情报与内容创作团队']);
  assert.equal(await teams.nth(1).locator('li').nth(2).locator('.tag').innerText(), '需审批');
  const first = JSON.parse((await rig.coreFetch(page, '/api/hive/team-templates')).text).templates[0];
  const href = new URL(await teams.first().locator('a').getAttribute('href'), rig.base);
  assert.equal(href.hash, '#/bots?new=1&name=' + encodeURIComponent(first.name) + '&task=' + encodeURIComponent(first.summary));
  rig.expectClean(page);
  console.log('screenshot:', await rig.screenshot(page, 'hive-inbox'));
  await page.context().close();
});
