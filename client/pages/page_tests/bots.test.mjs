// The Bots view through the real core: agents run by the core's own executor in the runsc
// stand-in's sandbox, their model answers scripted at the gateway stand-in; the page's
// timers on Playwright's clock. And the account page's card of the local VM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, watchProblems } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  // Agents need runsc and the sandbox's root file system; the stand-in runs their commands.
  await rig.stopCore();
  await rig.startCore({ programs: { runsc: `#!/bin/sh\nexec '${process.env.RUNSC_STANDIN}' "$@"\n` } });
  fs.mkdirSync(path.join(rig.dataDir, 'hive/rootfs/etc'), { recursive: true });
  fs.writeFileSync(path.join(rig.dataDir, 'hive/rootfs/etc/hive-release'), 'hive-rootfs 2026.11.27 amd64\n');
  const page = await rig.open('/#/account');
  await rig.signIn(page);
  await page.context().close();
});
// The sandboxes' long commands outlive the core that started them: each one's process group,
// as the runsc stand-in records it, ends with the test.
function endSandboxes() {
  const agents = path.join(rig.dataDir, 'hive/agents');
  for (const a of fs.existsSync(agents) ? fs.readdirSync(agents) : []) {
    const dir = path.join(agents, a, 'state/state');
    for (const f of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
      try {
        const { pid } = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
        if (pid > 1) process.kill(-pid, 'SIGKILL');
      } catch {}  // not a sandbox record, or already gone
    }
  }
}
after(async () => {
  if (rig) endSandboxes();
  await rig?.stop();
});
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

// The inbox relays answer 404 for what no test scripted; the view takes those as empty.
const quiet = ['/api/hive/briefings', '/api/hive/approvals'];

// A page in the browser language `locale`, its clock paused a second after `at` (ms) when given.
async function openAt(address, { locale = 'zh-CN', at = null } = {}) {
  const context = await rig.browser.newContext({ viewport: { width: 1400, height: 900 }, locale });
  const page = await context.newPage();
  await watchProblems(context, page, quiet);
  if (at !== null) {
    // The installed clock runs until it is paused, so the pause lies a little ahead.
    await page.clock.install({ time: at });
    await page.clock.pauseAt(at + 1000);
  }
  await page.goto(rig.base + address);
  return page;
}

const usage = { prompt_tokens: 9, completion_tokens: 1, total_tokens: 10 };
const shell = (command) => ({ choices: [{ message: { role: 'assistant', content: '', tool_calls: [{ id: 'c-' + command.length + '-' + Math.random().toString(16).slice(2), type: 'function', function: { name: 'shell', arguments: JSON.stringify({ command }) } }] }, finish_reason: 'tool_calls' }], usage });
const say = (text) => ({ choices: [{ message: { role: 'assistant', content: text }, finish_reason: 'stop' }], usage });
async function answers(...list) { for (const a of list) await rig.script({ path: '/v1/chat/completions', body: a }); }

async function core(page, p, body, method) {
  const r = await rig.coreFetch(page, p, body === undefined ? { method: method || 'GET' } : { method: method || 'POST', body: JSON.stringify(body) });
  return { status: r.status, json: (() => { try { return JSON.parse(r.text); } catch { return null; } })(), text: r.text };
}
async function startBot(page, body) {
  const r = await core(page, '/api/hive/agents', { model_mode: 'auto', wake_minutes: 0, from_market: '', ...body });
  assert.equal(r.status, 202, r.text);
  return r.json;
}
async function until(page, id, ok, what) {
  for (let i = 0; i < 600; i++) {
    const r = await core(page, '/api/hive/agents/' + id);
    if (ok(r.json)) return r.json;
    await new Promise((res) => setTimeout(res, 100));  // the agent runs in its own process, on real time
  }
  throw new Error('the agent never became ' + what);
}

// The colours of the avatars, by the id hash the view uses.
const COLOURS = ['#6c8cff', '#33b6a0', '#f08a4b', '#c46bd8', '#e0b63a', '#e2607a'];
function colourOf(id) {
  let x = 0;
  for (const c of id) x = (x * 31 + c.charCodeAt(0)) % 2 ** 32;
  return COLOURS[x % 6];
}

// One poll: the clock moves 3 s and the selected bot's files answer.
async function poll(page) {
  const done = page.waitForResponse((r) => /\/api\/hive\/agents\/[^/]+\/files$/.test(new URL(r.url()).pathname));
  await page.clock.runFor(3000);
  await done;
  // The page's own answer handling runs before a later evaluation (the clock fakes frames too).
  await page.evaluate(() => Promise.resolve());
  await page.evaluate(() => Promise.resolve());
}

let working, resting;  // a bot in a long command, and one that finished

browserTest('the languages: the browser picks, "EN" switches and the choice survives a reload', async () => {
  const zh = await openAt('/#/bots');
  await zh.getByRole('button', { name: '+ 新 Bot' }).waitFor();
  await zh.getByRole('button', { name: 'EN', exact: true }).click();
  await zh.getByRole('button', { name: '+ New bot' }).waitFor();
  assert.equal(await zh.evaluate(() => localStorage.getItem('tembra-bots-lang')), 'en');
  await zh.reload();
  await zh.getByRole('button', { name: '+ New bot' }).waitFor();
  await zh.getByText('Bot computer on this machine').waitFor();
  await zh.getByRole('button', { name: '中文' }).click();
  await zh.getByRole('button', { name: '+ 新 Bot' }).waitFor();
  rig.expectClean(zh);
  await zh.context().close();

  const en = await openAt('/#/bots', { locale: 'en-US' });
  await en.getByRole('button', { name: '+ New bot' }).waitFor();
  await en.getByText('No bots yet.', { exact: false }).waitFor();
  rig.expectClean(en);
  await en.context().close();
});

browserTest('the roster: newest first, status words, relative times on the moved clock and the avatar colours', async () => {
  const setup = await openAt('/#/account');
  await answers(shell('echo one'), shell('echo two'), shell('sleep 600'));
  working = await startBot(setup, { name: '', task: '每天把收件箱里的发票整理成表格，按月份归档好\n第二行' });
  working = await until(setup, working.id, (s) => s.state === 'running' && s.progress && s.progress.steps >= 3, 'three steps in');
  await answers(say('整理好了：3 个文件夹。'));
  resting = await startBot(setup, { name: '小助手', task: '整理文件' });
  resting = await until(setup, resting.id, (s) => s.state === 'done', 'done');
  await setup.context().close();

  const created = Date.parse(resting.created);
  const page = await openAt('/#/bots', { at: created + 10_000 });
  const items = page.locator('.bot-item');
  await items.first().waitFor();
  assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.dataset.bot)), [resting.id, working.id]);
  assert.equal(await page.locator('.bot-item.on').getAttribute('data-bot'), resting.id, 'the newest is selected');
  const item = (b) => page.locator(`.bot-item[data-bot="${b.id}"]`);
  assert.equal(await item(working).locator('.bot-name').innerText(), '每天把收件箱里的发票整理成表格，按月…');
  assert.equal(await item(working).locator('.bot-status').innerText(), '工作中 · 步骤 ' + working.progress.steps);
  assert.equal(working.progress.steps, 3);
  assert.equal(await item(resting).locator('.bot-status').innerText(), '已完成 · ' + resting.progress.note.slice(0, 32));
  assert.equal(await item(resting).locator('.bot-time').innerText(), '刚刚');
  for (const b of [working, resting]) {
    assert.equal(await item(b).locator('svg').getAttribute('data-colour'), colourOf(b.id), 'the colour of ' + b.id);
  }
  assert.equal(await item(working).locator('svg').getAttribute('data-visual'), 'thinking');
  assert.equal(await item(resting).locator('svg').getAttribute('data-visual'), 'done');

  // Times show on the next drawing: moving between the bots draws again.
  for (const [ms, word] of [[5 * 60_000, '5 分钟前'], [2 * 3600_000, '2 小时前'], [3 * 86400_000, '3 天前']]) {
    await page.clock.setFixedTime(created + ms + 10_000);
    await item(working).click();
    await item(resting).click();
    await item(resting).locator('.bot-time', { hasText: word }).waitFor();
  }
  rig.expectClean(page);
  await page.context().close();
});

browserTest('polling: no change keeps the page, a change redraws, a dialog holds it and another view stops it', async () => {
  const page = await openAt('/#/bots', { at: Date.now() });
  await page.locator(`.bot-item[data-bot="${working.id}"]`).click();
  const chat = page.locator(`[data-chat="${working.id}"]`);
  await chat.getByRole('button', { name: '暂停' }).waitFor();
  const say = chat.locator('.bots-say');
  await say.fill('帮我再看一下');
  await page.locator('h1').click();  // the field no longer has the focus
  await page.evaluate(() => { document.querySelector('.bots').dataset.mark = 'first'; });
  await poll(page);
  assert.equal(await page.evaluate(() => document.querySelector('.bots').dataset.mark), 'first', 'an unchanged poll does not redraw');
  assert.equal(await say.inputValue(), '帮我再看一下');

  // A dialog open: a change waits.
  await page.getByRole('button', { name: '+ 新 Bot' }).click();
  await page.locator('.bots-dialog').waitFor();
  assert.equal((await core(page, `/api/hive/agents/${working.id}/stop`, {})).status, 200);
  await poll(page);
  assert.equal(await page.evaluate(() => document.querySelector('.bots').dataset.mark), 'first', 'nothing redraws under a dialog');
  await page.locator('.bots-dialog .dialog-close').click();

  await poll(page);
  await chat.locator('.muted', { hasText: '已暂停' }).first().waitFor();
  assert.equal(await page.evaluate(() => document.querySelector('.bots').dataset.mark), undefined, 'the change redrew');
  assert.equal(await chat.locator('.bots-say').inputValue(), '帮我再看一下', 'the draft survives the redraw');
  await chat.getByRole('button', { name: '继续' }).waitFor();

  let after = 0;
  await page.evaluate(() => { location.hash = '#/account'; });
  await page.locator('#linux').waitFor();
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/hive/agents')) after++; });
  await page.clock.runFor(10_000);
  await page.evaluate(() => fetch('/healthz'));
  assert.equal(after, 0, 'no poll after the view was left');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('creation: a preset, a team template, an empty task refused, and the new bot selected', async () => {
  const page = await openAt('/#/bots');
  await page.getByRole('button', { name: '+ 新 Bot' }).click();
  const dialog = page.locator('.bots-dialog');
  await dialog.getByRole('button', { name: '资讯日报' }).click();
  assert.equal(await dialog.locator('#bot-name').inputValue(), '资讯日报');
  assert.match(await dialog.locator('#bot-task').inputValue(), /简报/);
  assert.equal(await dialog.locator('#bot-wake').inputValue(), '1440');
  await dialog.getByRole('button', { name: '文件管家' }).click();
  assert.equal(await dialog.locator('#bot-wake').inputValue(), '0');

  const templates = (await core(page, '/api/hive/team-templates')).json.templates;
  const team = templates.find((t) => t.steps.some((s) => s.requires_approval)) || templates[0];
  await dialog.locator(`[data-team="${team.id}"]`).click();
  const want = [team.name, team.summary, ...team.steps.map((s, i) => `${i + 1}. ${s.role}：${s.description}${s.requires_approval ? '（需审批）' : ''}`)].join('\n');
  assert.equal(await dialog.locator('#bot-task').inputValue(), want);
  assert.equal(await dialog.locator('#bot-wake').inputValue(), team.always_on ? '1440' : '0');

  let posted = 0;
  page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/hive/agents') posted++; });
  await dialog.locator('#bot-task').fill('  ');
  await dialog.locator('#bot-create').click();
  await dialog.getByText('请写上要做的事').waitFor();
  assert.equal(posted, 0, 'an empty task is refused in the page');

  await dialog.getByRole('button', { name: '代码巡检' }).click();
  await answers(say('巡检完成，没有发现问题。'));
  const made = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/hive/agents');
  await dialog.locator('#bot-create').click();
  const answer = await (await made).json();
  assert.deepEqual(JSON.parse((await made).request().postData()), {
    name: '代码巡检', task: answer.task, model_mode: 'auto', wake_minutes: 60, from_market: 'code-reviewer',
  });
  await page.locator(`.bot-item.on[data-bot="${answer.id}"]`).waitFor();
  await page.locator('.wake-card', { hasText: '每 1 小时醒一次' }).waitFor();
  rig.expectClean(page);
  await page.context().close();

  // An address with a start query opens the dialog filled in.
  const started = await openAt('/#/bots?from=daily-brief&name=' + encodeURIComponent('晨报') + '&task=' + encodeURIComponent('看新闻'));
  await started.locator('.bots-dialog').waitFor();
  assert.equal(await started.locator('#bot-name').inputValue(), '晨报');
  assert.equal(await started.locator('#bot-task').inputValue(), '看新闻');
  rig.expectClean(started);
  await started.context().close();
});

browserTest('a failed bot offers "继续", a running one "暂停"', async () => {
  const page = await openAt('/#/account');
  await rig.script({ path: '/v1/chat/completions', status: 400, body: { error: { message: 'model refused' } } });
  let failed = await startBot(page, { name: '会失败', task: '试试' });
  failed = await until(page, failed.id, (s) => s.state === 'failed' || s.state === 'done' || s.state === 'paused', 'ended');
  await page.goto(rig.base + '/#/bots');
  await page.locator(`.bot-item[data-bot="${failed.id}"]`).click();
  const chat = page.locator(`[data-chat="${failed.id}"]`);
  assert.equal(failed.state, 'failed', JSON.stringify(failed));
  await chat.getByRole('button', { name: '继续' }).waitFor();
  assert.equal(await chat.getByRole('button', { name: '暂停' }).count(), 0);
  assert.match(await page.locator(`.bot-item[data-bot="${failed.id}"] .bot-status`).innerText(), /^卡住了/);
  assert.equal(await page.locator(`.bot-item[data-bot="${failed.id}"] svg`).getAttribute('data-visual'), 'stuck');
  await page.context().close();
});

browserTest('the computer: uploads up to 4 MiB under a safe name, takeover, the terminal and an edited file', async () => {
  const setup = await openAt('/#/account');
  await answers(shell('sleep 600'));
  const bot = await until(setup, (await startBot(setup, { name: '电脑', task: '用电脑' })).id, (s) => s.state === 'running', 'running');
  await setup.context().close();
  const page = await openAt('/#/bots', { at: Date.now() });
  await page.locator(`.bot-item[data-bot="${bot.id}"]`).click();
  await page.getByRole('button', { name: '正在用电脑' }).click();
  const panel = page.locator('#bots-computer-panel');
  await panel.getByRole('button', { name: '+ 上传文件' }).waitFor();
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(decodeURIComponent(new URL(r.url()).pathname.split('/files/')[1])); });

  // Real files, handed over by path: a 4 MiB buffer would cross the browser's protocol as text.
  // Blanks, because the preview lays the file out in a text box, and a long run of letters
  // costs the browser seconds there that the size check does not need.
  const uploads = fs.mkdtempSync(path.join(rig.home, 'uploads-'));
  const upload = async (name, size) => {
    const file = path.join(uploads, name);
    fs.writeFileSync(file, Buffer.alloc(size, size > 5 ? 0x20 : 0x61));
    await page.locator('#bots-upload').setInputFiles(file);
  };
  await upload('big.bin', 4 * 1024 * 1024 + 1);
  await page.locator('.toast', { hasText: '文件超过 4 MB 限制' }).waitFor();
  for (const [name, stored] of [['exact.bin', 'exact.bin'], ['a\\b.txt', 'a_b.txt']]) {
    await upload(name, name === 'exact.bin' ? 4 * 1024 * 1024 : 5);
    await panel.locator('.bots-edit').or(panel.getByText('在“文件”里选一个文件。')).first().waitFor();
    await panel.locator('strong', { hasText: stored }).waitFor();
    await panel.locator('[data-tab="files"]').click();
    await panel.locator(`[data-file="${stored}"]`).waitFor();
  }
  assert.deepEqual(puts, ['exact.bin', 'a_b.txt'], 'the file one byte over 4 MiB never left the page');
  assert.match(await panel.locator('[data-file="exact.bin"]').innerText(), /4\.0 MB/);

  // Takeover pauses the running bot first.
  const stop = page.waitForRequest((r) => r.url().endsWith(`/api/hive/agents/${bot.id}/stop`));
  await panel.getByRole('button', { name: '全屏接管' }).click();
  await stop;
  await panel.getByText('已接管：bot 已暂停，你可以直接运行命令或修改文件。').waitFor();
  assert.equal((await core(page, '/api/hive/agents/' + bot.id)).json.state, 'paused');
  const cmd = panel.locator('.bots-cmd');
  await cmd.fill('echo 你好');
  await cmd.press('Enter');
  await panel.locator('#bots-terminal', { hasText: '[exit 0]' }).waitFor();
  assert.equal(await panel.locator('#bots-terminal').innerText(), '$ echo 你好\n你好\n [exit 0]');

  await panel.locator('[data-tab="files"]').click();
  await panel.locator('[data-file="a_b.txt"] a').click();
  const edit = panel.locator('.bots-edit');
  await edit.fill('改过的内容');
  await panel.getByRole('button', { name: '保存', exact: true }).click();
  await panel.locator('#bots-saved', { hasText: '已保存' }).waitFor();
  assert.equal((await core(page, `/api/hive/agents/${bot.id}/files/a_b.txt`)).text, '改过的内容');
  console.log('screenshot:', await rig.screenshot(page, 'bots-computer'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('sync: the result reads the counts of the answer', async () => {
  const folder = fs.mkdtempSync(path.join(rig.home, 'sync-'));
  const page = await openAt('/#/bots');
  // The chosen bot's conversation, and with it the sync button, is drawn at the click, not
  // once its messages and files have come: a click on "同步" right after acts on this bot.
  await page.locator(`.bot-item[data-bot="${resting.id}"]`).waitFor();
  const drawn = await page.evaluate((id) => {
    document.querySelector(`.bot-item[data-bot="${id}"]`).click();
    return document.querySelector('.bots-chat').dataset.chat;
  }, resting.id);
  assert.equal(drawn, resting.id);
  await page.getByRole('button', { name: '同步' }).click();
  const dialog = page.locator('.bots-dialog');
  await dialog.locator('[data-mode="folder"]').click();
  await dialog.locator('#sync-folder').fill(folder);
  const answered = page.waitForResponse((r) => r.url().endsWith(`/api/hive/agents/${resting.id}/sync`) && r.request().method() === 'POST');
  await dialog.getByRole('button', { name: '立即同步' }).click();
  const r = await answered;
  assert.deepEqual(JSON.parse(r.request().postData()), { folder });
  const got = await r.json();
  assert.equal(r.status(), 200, JSON.stringify(got));
  const want = `同步完成：上传 ${got.pushed.chunks_uploaded} 块，下载 ${got.pulled.chunks_downloaded} 块，拉取日志 ${got.pulled.log_pulled} 条`;
  await dialog.locator('.sync-done', { hasText: want }).waitFor();
  assert.ok(got.pushed.chunks_uploaded > 0, 'the first sync uploads');
  await dialog.getByText('本机活跃（可唤醒）').or(dialog.getByText('只读（当前由')).first().waitFor();
  console.log('screenshot:', await rig.screenshot(page, 'bots-sync'));
  rig.expectClean(page);
  await page.context().close();

});

browserTest('the machine bar and the inbox: the count and "同意" as {"decision": "approve"}', async () => {
  await rig.script({ path: '/hive/v1/approvals', count: -1, body: { approvals: [{ id: 'ap-7', tool: 'shell', summary: '删除旧备份' }] } });
  await rig.script({ path: '/hive/v1/briefings', count: -1, body: { briefings: [{ id: 'br-7', title: '晨报', summary: '三件事' }] } });
  await rig.script({ path: '/hive/v1/approvals/ap-7/resolve', body: { ok: true } });
  const page = await openAt('/#/bots');
  const bar = page.locator('#bots-vm');
  await bar.getByText('未下载镜像').waitFor();
  await bar.getByRole('button', { name: '下载 Bot 电脑镜像' }).waitFor();
  await bar.getByRole('button', { name: '简报与审批 (2)' }).click();
  const inbox = page.locator('.bots-dialog');
  await inbox.locator('[data-briefing="br-7"]').getByText('✦ 晨报').waitFor();
  await inbox.locator('[data-approval="ap-7"]').getByRole('button', { name: '同意' }).click();
  for (let i = 0; i < 100 && !(await rig.gatewayRequests()).some((q) => q.path === '/hive/v1/approvals/ap-7/resolve'); i++) {
    await new Promise((r) => setTimeout(r, 50));  // the relay reaches the stand-in on real time
  }
  const sent = (await rig.gatewayRequests()).filter((q) => q.path === '/hive/v1/approvals/ap-7/resolve');
  assert.deepEqual(JSON.parse(sent[0].body), { decision: 'approve' });
  await rig.script({ path: '/hive/v1/approvals', count: -1, body: { approvals: [] } });
  await rig.script({ path: '/hive/v1/briefings', count: -1, body: { briefings: [] } });
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the local Linux card saves the six keys, a check box at once', async () => {
  const page = await openAt('/#/account');
  const card = page.locator('#linux');
  await card.getByText('本机 Linux（Bot 电脑）').waitFor();
  assert.equal(await card.locator('#vm-memory').inputValue(), '2048');
  assert.equal(await card.locator('#vm-cache').inputValue(), '8');
  const saved = () => page.waitForRequest((r) => r.url().endsWith('/api/hive/vm/config'));
  let req = saved();
  await card.locator('#vm-failover').check();
  assert.deepEqual((await req).postDataJSON(), { memory_mib: 2048, cache_gib: 8, share_idle: false, cloud_failover: true, sync_peer_url: '', sync_folder: '' });
  await page.locator('#linux #vm-msg', { hasText: '已保存' }).waitFor();
  await page.evaluate(() => { document.getElementById('vm-msg').textContent = ''; });
  await page.locator('#linux #vm-memory').fill('4000');
  await page.locator('#linux #vm-cache').fill('100');
  await page.locator('#linux #vm-folder').fill('/tmp/bots');
  req = saved();
  await page.locator('#linux').getByRole('button', { name: '保存设置' }).click();
  assert.deepEqual((await req).postDataJSON(), { memory_mib: 4096, cache_gib: 64, share_idle: false, cloud_failover: true, sync_peer_url: '', sync_folder: '/tmp/bots' });
  await page.locator('#linux #vm-msg', { hasText: '已保存' }).waitFor();
  const vm = (await core(page, '/api/hive/vm')).json;
  assert.equal(vm.memory_mib, 4096);
  assert.equal(vm.sync_folder, '/tmp/bots');
  await page.locator('#linux').getByRole('button', { name: '下载 / 升级镜像' }).waitFor();
  await page.locator('#linux').getByRole('button', { name: '停止虚拟机' }).waitFor();
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a conversation: the task, the wake card, the result and the messages; Enter sends', async () => {
  const page = await openAt('/#/bots');
  await page.locator(`.bot-item[data-bot="${resting.id}"]`).click();
  const chat = page.locator(`[data-chat="${resting.id}"]`);
  await chat.locator('.bubble.task', { hasText: '整理文件' }).waitFor();
  await chat.locator('.result', { hasText: '整理好了：3 个文件夹。' }).waitFor();
  const sent = page.waitForResponse((r) => r.url().endsWith(`/api/hive/agents/${resting.id}/messages`) && r.request().method() === 'POST');
  await chat.locator('.bots-say').fill('谢谢，下周再整理一次');
  await chat.locator('.bots-say').press('Enter');
  assert.deepEqual(JSON.parse((await sent).request().postData()), { text: '谢谢，下周再整理一次' });
  await chat.locator('.bubble.owner.msg', { hasText: '谢谢，下周再整理一次' }).waitFor();
  assert.equal(await chat.locator('.bots-say').inputValue(), '');
  console.log('screenshot:', await rig.screenshot(page, 'bots-conversation'));
  rig.expectClean(page);
  await page.context().close();
});

// Last in the file: it takes the sandbox's root file system away for a moment. No sync
// failure of the core carries an English text that a test here can provoke, so the same
// path of the page is shown on the creation's refusal.
browserTest('a hive error with an English message shows it in English', async () => {
  const release = path.join(rig.dataDir, 'hive/rootfs/etc/hive-release');
  fs.renameSync(release, release + '.away');
  try {
    const en = await openAt('/#/bots', { locale: 'en-US' });
    await en.getByRole('button', { name: '+ New bot' }).click();
    await en.locator('#bot-task').fill('tidy up');
    const refused = en.waitForResponse((r) => new URL(r.url()).pathname === '/api/hive/agents' && r.request().method() === 'POST');
    await en.locator('#bot-create').click();
    const bad = await (await refused).json();
    assert.equal(bad.error.code, 'no_rootfs', JSON.stringify(bad));
    await en.locator('.bots-dialog .error-line', { hasText: bad.error.message_en }).waitFor();
    en.problems = en.problems.filter((p) => !p.includes('/api/hive/agents'));
    rig.expectClean(en);
    await en.context().close();
  } finally {
    fs.renameSync(release + '.away', release);
  }
});
