// The Bots view's work with one bot through the real core (see bots.test.mjs): its
// computer, sync, the machine bar's inbox, a conversation, and the account page's card of
// the local VM.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { bots, setUp, browserTest, openAt, shell, answers, core, startBot, until, restingBot } from './bots_rig.mjs';

setUp();
// A bot that finished, made by the first test that asks for it.
let made;
const finishedBot = () => (made ??= restingBot());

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
  const uploads = fs.mkdtempSync(path.join(bots.rig.home, 'uploads-'));
  const upload = async (name, size) => {
    const file = path.join(uploads, name);
    fs.writeFileSync(file, Buffer.alloc(size, size > 5 ? 0x20 : 0x61));
    await page.locator('#bots-upload').setInputFiles(file);
  };
  await upload('big.bin', 4 * 1024 * 1024 + 1);
  await page.locator('.toast', { hasText: '文件超过 4 MB 限制' }).waitFor();
  for (const [name, stored] of [['exact.bin', 'exact.bin'], ['a\\b.txt', 'a_b.txt']]) {
    const big = name === 'exact.bin';
    await upload(name, big ? 4 * 1024 * 1024 : 5);
    // The page shows the uploaded file at once, and laying 4 MiB out in a text box is
    // seconds of the renderer's work: 2 to 17 s each time on this machine at load 50 to 67,
    // where Playwright's 30 s for one step is too little. The step gets what that work takes.
    await panel.locator('.bots-edit').or(panel.getByText('在“文件”里选一个文件。')).first().waitFor({ timeout: big ? 120_000 : 30_000 });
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
  assert.equal(await panel.locator('#bots-terminal').innerText(), '$ echo 你好\n你好 [exit 0]');
  // Nothing printed and a failure: the code stands where the output would end.
  for (const [command, shown] of [['true', '$ true\n[exit 0]'], ['exit 3', '$ exit 3\n[exit 3]']]) {
    await cmd.fill(command);
    await cmd.press('Enter');
    await page.waitForFunction((end) => document.getElementById('bots-terminal').innerText.endsWith(end), '\n' + shown);
  }
  console.log('screenshot:', await bots.rig.screenshot(page, 'bots-terminal'));
  // A command typed and not yet run outlives a redraw: to the files and back.
  await cmd.fill('ls');
  await panel.locator('[data-tab="files"]').click();
  await panel.locator('[data-tab="term"]').click();
  assert.equal(await cmd.inputValue(), 'ls', 'the typed command');

  await panel.locator('[data-tab="files"]').click();
  await panel.locator('[data-file="a_b.txt"] a').click();
  const edit = panel.locator('.bots-edit');
  await edit.fill('改过的内容');
  await panel.getByRole('button', { name: '保存', exact: true }).click();
  await panel.locator('#bots-saved', { hasText: '已保存' }).waitFor();
  assert.equal((await core(page, `/api/hive/agents/${bot.id}/files/a_b.txt`)).text, '改过的内容');
  console.log('screenshot:', await bots.rig.screenshot(page, 'bots-computer'));
  bots.rig.expectClean(page);
  await page.context().close();
});

browserTest('sync: the result reads the counts of the answer', async () => {
  const resting = await finishedBot();
  const folder = fs.mkdtempSync(path.join(bots.rig.home, 'sync-'));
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
  console.log('screenshot:', await bots.rig.screenshot(page, 'bots-sync'));
  bots.rig.expectClean(page);
  await page.context().close();

});

browserTest('the machine bar and the inbox: the count and "同意" as {"decision": "approve"}', async () => {
  await bots.rig.script({ path: '/hive/v1/approvals', count: -1, body: { approvals: [{ id: 'ap-7', tool: 'shell', summary: '删除旧备份' }] } });
  await bots.rig.script({ path: '/hive/v1/briefings', count: -1, body: { briefings: [{ id: 'br-7', title: '晨报', summary: '三件事' }] } });
  await bots.rig.script({ path: '/hive/v1/approvals/ap-7/resolve', body: { ok: true } });
  const page = await openAt('/#/bots');
  const bar = page.locator('#bots-vm');
  await bar.getByText('未下载镜像').waitFor();
  await bar.getByRole('button', { name: '下载 Bot 电脑镜像' }).waitFor();
  await bar.getByRole('button', { name: '简报与审批 (2)' }).click();
  const inbox = page.locator('.bots-dialog');
  await inbox.locator('[data-briefing="br-7"]').getByText('✦ 晨报').waitFor();
  await inbox.locator('[data-approval="ap-7"]').getByRole('button', { name: '同意' }).click();
  for (let i = 0; i < 100 && !(await bots.rig.gatewayRequests()).some((q) => q.path === '/hive/v1/approvals/ap-7/resolve'); i++) {
    await new Promise((r) => setTimeout(r, 50));  // the relay reaches the stand-in on real time
  }
  const sent = (await bots.rig.gatewayRequests()).filter((q) => q.path === '/hive/v1/approvals/ap-7/resolve');
  assert.deepEqual(JSON.parse(sent[0].body), { decision: 'approve' });
  await bots.rig.script({ path: '/hive/v1/approvals', count: -1, body: { approvals: [] } });
  await bots.rig.script({ path: '/hive/v1/briefings', count: -1, body: { briefings: [] } });
  bots.rig.expectClean(page);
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
  bots.rig.expectClean(page);
  await page.context().close();
});

browserTest('a conversation: the task, the wake card, the result and the messages; Enter sends', async () => {
  const resting = await finishedBot();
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
  console.log('screenshot:', await bots.rig.screenshot(page, 'bots-conversation'));
  bots.rig.expectClean(page);
  await page.context().close();
});

// No sync failure of the core carries an English text that a test here can provoke, so the
// same path of the page is shown on a creation's refusal: the dialog's request goes out
// naming a scenario the core does not have, which the page itself never sends.
browserTest('a hive error with an English message shows it in English', async () => {
  const en = await openAt('/#/bots', { locale: 'en-US' });
  await en.route('**/api/hive/agents', (route) => route.request().method() !== 'POST' ? route.continue()
    : route.continue({ postData: JSON.stringify({ ...JSON.parse(route.request().postData()), template: 'no-such-scenario' }) }));
  await en.getByRole('button', { name: '+ New bot' }).click();
  await en.locator('#bot-task').fill('tidy up');
  const refused = en.waitForResponse((r) => new URL(r.url()).pathname === '/api/hive/agents' && r.request().method() === 'POST');
  await en.locator('#bot-create').click();
  const bad = await (await refused).json();
  assert.equal(bad.error.code, 'no_template', JSON.stringify(bad));
  await en.locator('.bots-dialog .error-line', { hasText: bad.error.message_en }).waitFor();
  en.problems = en.problems.filter((p) => !p.includes('/api/hive/agents'));
  bots.rig.expectClean(en);
  await en.context().close();
});
