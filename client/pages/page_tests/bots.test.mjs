// The Bots view through the real core: agents run by the core's own executor in the runsc
// stand-in's sandbox, their model answers scripted at the gateway stand-in; the page's
// timers on Playwright's clock. The roster, its polling, creation and a failed bot; the
// bot's computer, sync, the inbox and conversations are in bots_machine.test.mjs.
import assert from 'node:assert/strict';
import { bots, setUp, browserTest, openAt, shell, say, answers, core, startBot, until, settled } from './bots_rig.mjs';

setUp();
// The colours of the avatars, by the id hash the view uses.
const COLOURS = ['#6c8cff', '#33b6a0', '#f08a4b', '#c46bd8', '#e0b63a', '#e2607a'];
function colourOf(id) {
  let x = 0;
  for (const c of id) x = (x * 31 + c.charCodeAt(0)) % 2 ** 32;
  return COLOURS[x % 6];
}

// One poll: the clock moves 3 s, the selected bot's files are asked for, and the page has
// done what it does with every answer.
async function poll(page) {
  const asked = page.waitForRequest((r) => /\/api\/hive\/agents\/[^/]+\/files$/.test(new URL(r.url()).pathname));
  await page.clock.runFor(3000);
  await asked;
  await settled(page);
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
  bots.rig.expectClean(zh);
  await zh.context().close();

  const en = await openAt('/#/bots', { locale: 'en-US' });
  await en.getByRole('button', { name: '+ New bot' }).waitFor();
  await en.getByText('No bots yet.', { exact: false }).waitFor();
  bots.rig.expectClean(en);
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
  bots.rig.expectClean(page);
  await page.context().close();
});

browserTest('polling: no change keeps the page, a change redraws, a dialog holds it and another view stops it', async () => {
  const page = await openAt('/#/bots', { at: Date.now() });
  await page.locator(`.bot-item[data-bot="${working.id}"]`).click();
  await settled(page);  // the chosen bot's messages and files are drawn before the mark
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
  const newBot = page.getByRole('button', { name: '+ 新 Bot' });
  await newBot.click();
  await page.locator('.bots-dialog').waitFor();
  assert.equal((await core(page, `/api/hive/agents/${working.id}/stop`, {})).status, 200);
  await poll(page);
  assert.equal(await page.evaluate(() => document.querySelector('.bots').dataset.mark), 'first', 'nothing redraws under a dialog');
  // Esc closes it and the focus is back on the button that opened it.
  await page.keyboard.press('Escape');
  await page.locator('.bots-dialog').waitFor({ state: 'detached' });
  assert.ok(await newBot.evaluate((b) => b === document.activeElement), 'the focus is back on 新 Bot');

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
  bots.rig.expectClean(page);
  await page.context().close();
});

browserTest('a redraw while a field holds text: the text, the caret and the focus stay, in the conversation and in a dialog', async () => {
  for (const where of ['conversation', 'dialog']) {
    const page = await openAt('/#/bots', { at: Date.now() });
    const item = page.locator(`.bot-item[data-bot="${working.id}"]`);
    await item.waitFor();
    // The chosen bot's files answer when the test lets them, and the redraw that their
    // answer brings falls while the person types: a slow machine's late answer.
    let letGo;
    const held = new Promise((done) => { letGo = done; });
    await page.route((url) => url.pathname === `/api/hive/agents/${working.id}/files`, async (route) => {
      await held;
      await route.continue();
    });
    await item.click();
    const chat = page.locator(`[data-chat="${working.id}"]`);
    let field = chat.locator('.bots-say');
    if (where === 'dialog') {
      await page.getByRole('button', { name: '+ 新 Bot' }).click();
      field = page.locator('.bots-dialog #bot-task');
    }
    await field.click();
    await page.keyboard.type('请看发票');
    await page.keyboard.press('ArrowLeft');
    await page.evaluate(() => { document.querySelector('.bots').dataset.mark = 'typing'; });
    letGo();
    await page.locator('.bots:not([data-mark])').waitFor();  // redrawn
    await settled(page);
    const focused = await page.evaluate(() => {
      const a = document.activeElement;
      return { field: a.id || a.className, value: a.value, caret: [a.selectionStart, a.selectionEnd] };
    });
    assert.deepEqual(focused, { field: where === 'dialog' ? 'bot-task' : 'bots-say', value: '请看发票', caret: [3, 3] }, where);
    await page.keyboard.type('的');
    assert.equal(await field.inputValue(), '请看发的票', where);
    bots.rig.expectClean(page);
    await page.context().close();
  }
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
  bots.rig.expectClean(page);
  await page.context().close();

  // An address with a start query opens the dialog filled in.
  const started = await openAt('/#/bots?from=daily-brief&name=' + encodeURIComponent('晨报') + '&task=' + encodeURIComponent('看新闻'));
  await started.locator('.bots-dialog').waitFor();
  assert.equal(await started.locator('#bot-name').inputValue(), '晨报');
  assert.equal(await started.locator('#bot-task').inputValue(), '看新闻');
  bots.rig.expectClean(started);
  await started.context().close();
});

browserTest('a failed bot offers "继续", a running one "暂停"', async () => {
  const page = await openAt('/#/account');
  await bots.rig.script({ path: '/v1/chat/completions', status: 400, body: { error: { message: 'model refused' } } });
  let failed = await startBot(page, { name: '会失败', task: '试试' });
  failed = await until(page, failed.id, (s) => s.state === 'failed' || s.state === 'done' || s.state === 'paused', 'ended');
  await page.goto(bots.rig.base + '/#/bots');
  await page.locator(`.bot-item[data-bot="${failed.id}"]`).click();
  const chat = page.locator(`[data-chat="${failed.id}"]`);
  assert.equal(failed.state, 'failed', JSON.stringify(failed));
  await chat.getByRole('button', { name: '继续' }).waitFor();
  assert.equal(await chat.getByRole('button', { name: '暂停' }).count(), 0);
  assert.match(await page.locator(`.bot-item[data-bot="${failed.id}"] .bot-status`).innerText(), /^卡住了/);
  assert.equal(await page.locator(`.bot-item[data-bot="${failed.id}"] svg`).getAttribute('data-visual'), 'stuck');
  await page.context().close();
});

