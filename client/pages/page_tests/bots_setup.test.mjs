// The Bots view on a fresh data folder, as a new person meets it once past the welcome page
// (a trial account, the consent saved): gVisor's runsc there (its stand-in) but not the
// sandbox's Linux root. The view offers the root's set-up,
// the first bot's creation starts it, its progress is what the command line prints and
// outlives a reload, a failure says why and offers a retry, and then the bot runs in the
// sandbox on this computer's engine (llama.cpp's server on the tiny model). The root is made
// by the mmdebstrap stand-in (testing/mmdebstrap_standin), found on the core's PATH as the
// real one is, from this computer's apt sources (a Debian or Ubuntu computer's). And the
// layout at 1280×800: the empty state, and the dialog's buttons in view with an error line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, watchProblems } from '../../../testing/pages/rig.mjs';

let rig, builder;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  // The stand-in's folder: the arguments of each run, the gate it waits at, a failure once.
  builder = fs.mkdtempSync(path.join(rig.home, 'mmdebstrap-'));
  execFileSync('mkfifo', [path.join(builder, 'gate')]);
  fs.writeFileSync(path.join(builder, 'fail'), '');
  await rig.stopCore();
  await rig.startCore({
    programs: {
      runsc: `#!/bin/sh\nexec '${process.env.RUNSC_STANDIN}' "$@"\n`,
      mmdebstrap: `#!/bin/sh\nexec '${process.env.MMDEBSTRAP_STANDIN}' "$@"\n`,
      'apt-config': '#!/bin/sh\nexit 0\n',  // no proxies from this computer's apt.conf.d
    },
    env: { MMDEBSTRAP_STANDIN_DIR: builder },
  });
  rig.placeLocalModel('tiny-llama');
  const page = await rig.open('/#/account');
  await rig.signIn(page);
  await page.context().close();
});
after(async () => {
  // A run still at its gate (a failed test) is let go, so the core can end.
  if (builder && fs.existsSync(path.join(builder, 'gate'))) {
    try { fs.writeFileSync(path.join(builder, 'gate'), 'go\n', { flag: fs.constants.O_WRONLY | fs.constants.O_NONBLOCK }); } catch {}
  }
  await rig?.stop();
});

const browserTest = (name, fn) => test(name, async (t) => {
  if (!rig) return t.skip('no Chromium at /usr/bin/chromium');
  try {
    await fn(t);
  } catch (e) {
    e.message += '\n' + await rig.describePages(name.split(':')[0].replace(/\W+/g, '-'));
    throw e;
  }
});

const quiet = ['/api/hive/briefings', '/api/hive/approvals'];
async function openBots(viewport = { width: 1280, height: 800 }) {
  const context = await rig.browser.newContext({ viewport, locale: 'zh-CN' });
  const page = await context.newPage();
  await watchProblems(context, page, quiet);
  await page.goto(rig.base + '/#/bots');
  return page;
}
// The part of the element that lies outside the window, in pixels (0: wholly in view).
async function outOfView(page, locator) {
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  return Math.max(0, -box.x, -box.y, box.x + box.width - width, box.y + box.height - height);
}
function builderRuns() {
  const args = fs.existsSync(path.join(builder, 'args')) ? fs.readFileSync(path.join(builder, 'args'), 'utf8') : '';
  return args.split('\n--\n').filter(Boolean).map((run) => run.split('\n'));
}

browserTest('at 1280×800: the empty state spans the view, and the dialog keeps 创建 in view with an error line', async () => {
  const page = await openBots();
  const empty = page.locator('.bots-empty');
  await empty.getByText('还没有 Bot。', { exact: false }).waitFor();
  assert.equal(await page.locator('.bots-roster').count(), 0, 'no empty roster beside it');
  const body = await page.locator('.bots-body').boundingBox(), card = await empty.boundingBox();
  assert.ok(Math.abs((card.x + card.width / 2) - (body.x + body.width / 2)) < 2, `centred: ${JSON.stringify([body, card])}`);
  console.log('screenshot:', await rig.screenshot(page, 'bots-empty-1280x800'));

  await page.getByRole('button', { name: '+ 新 Bot' }).click();
  const dialog = page.locator('.bots-dialog');
  // The longest form the dialog takes: a team template's task.
  await dialog.locator('[data-team]').first().click();
  await dialog.locator('#bot-task').fill('');
  await dialog.locator('#bot-create').click();
  await dialog.locator('.error-line', { hasText: '请写上要做的事' }).waitFor();
  assert.equal(await outOfView(page, dialog.locator('#bot-create')), 0, '创建 in view');
  assert.equal(await outOfView(page, dialog.locator('.error-line')), 0, 'the error line in view');
  assert.equal(await outOfView(page, dialog.locator('.dialog-close')), 0, '关闭 in view');
  // What does not fit scrolls inside the dialog, the page behind it stays where it is.
  const scrolls = await dialog.locator('.dialog-body').evaluate((el) => el.scrollHeight > el.clientHeight);
  console.log('screenshot:', await rig.screenshot(page, 'bots-dialog-error-1280x800'), scrolls ? '(its body scrolls)' : '(its body fits)');
  await dialog.locator('.dialog-body').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  assert.equal(await outOfView(page, dialog.locator('#bot-create')), 0, '创建 in view with the body scrolled');
  await page.keyboard.press('Escape');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a fresh data folder: the set-up from the page, its progress across a reload, a failure and its retry, then a local bot runs', async () => {
  const page = await openBots();
  const card = page.locator('#bots-rootfs');
  await card.getByText('沙箱环境还没有安装', { exact: false }).waitFor();
  const size = JSON.parse((await rig.coreFetch(page, '/api/hive/rootfs')).text).size;
  assert.match(await card.innerText(), new RegExp(`装好后约占 ${size}`));
  await card.getByRole('button', { name: '安装沙箱环境' }).waitFor();

  // The first bot, on 本机模型. Its creation starts the set-up, which fails once
  // (the stand-in's source cannot be found); the bot waits.
  await page.getByRole('button', { name: '+ 新 Bot' }).click();
  const dialog = page.locator('.bots-dialog');
  await dialog.locator('#bot-name').fill('整理助手');
  await dialog.locator('#bot-task').fill('把工作区的文件按主题整理好');
  await dialog.locator('#bot-mode').selectOption('local');
  const created = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/hive/agents');
  await dialog.locator('#bot-create').click();
  const answer = await created;
  assert.equal(answer.status(), 202);
  assert.equal((await answer.json()).setup.state, 'installing');
  await dialog.waitFor({ state: 'detached' });

  const failed = page.locator('#bots-rootfs[data-state="failed"]');
  await failed.waitFor();
  assert.equal(await failed.locator('#bots-rootfs-failed').innerText(),
    '沙箱环境没有装好。 软件源 http://deb.example.org/debian bookworm 的索引读取失败：找不到这个网址的服务器（域名解析失败）。' +
    '请检查这个软件源和这台电脑的网络（或代理）后再试。（Could not resolve \'deb.example.org\'）');
  assert.equal(await failed.locator('#bots-rootfs-waiting').innerText(), '装好后开始：整理助手');
  console.log('screenshot:', await rig.screenshot(page, 'bots-setup-failed'));

  // Tried again, it stops at the stand-in's gate after its first package.
  await failed.getByRole('button', { name: '重试' }).click();
  const midway = '正在读取软件源的索引…\n正在下载软件包…\n已下载 1 / 3 个软件包（0.0 / 2.5 MB）';
  const log = card.locator('#bots-rootfs-log');
  await log.filter({ hasText: '已下载 1 / 3 个软件包' }).waitFor();
  assert.equal(await log.innerText(), midway);
  assert.equal(await card.locator('.setup-bytes').innerText(), '已下载 0.0 / 2.5 MB（1%）');
  assert.deepEqual(await card.locator('#bots-rootfs-bar').evaluate((b) => [b.value, b.max]), [37600, 2500000]);
  console.log('screenshot:', await rig.screenshot(page, 'bots-setup-progress'));

  // A reload finds the set-up where it is, in the core.
  await page.reload();
  await page.locator('#bots-rootfs[data-state="installing"]').waitFor();
  assert.equal(await log.innerText(), midway);
  assert.equal(await card.locator('#bots-rootfs-waiting').innerText(), '装好后开始：整理助手');

  fs.writeFileSync(path.join(builder, 'gate'), 'go\n');
  await card.waitFor({ state: 'detached' });
  const item = page.locator('.bot-item.on', { hasText: '整理助手' });
  await item.waitFor();
  const id = await item.getAttribute('data-bot');

  // Two builds, one per start, with the packages the sandbox needs, into the data folder.
  const runs = builderRuns();
  assert.equal(runs.length, 2, JSON.stringify(runs));
  assert.ok(runs[1].some((a) => a.startsWith('--include=bash,')), runs[1].join(' '));
  assert.ok(runs[1].includes(path.join(rig.dataDir, 'hive', 'rootfs.tar')), runs[1].join(' '));
  assert.match(fs.readFileSync(path.join(rig.dataDir, 'hive/rootfs/etc/hive-release'), 'utf8'), /^hive-rootfs 2026\.11\.27 /);

  // The bot runs in the sandbox, on the local engine, and the gateway hears nothing of it.
  const agent = JSON.parse(fs.readFileSync(path.join(rig.dataDir, 'hive/agents', id, 'agent.json'), 'utf8'));
  assert.deepEqual([agent.cell, agent.model_mode], ['gvisor', 'local']);
  const chat = page.locator(`[data-chat="${id}"]`);
  await chat.locator('.bots-chat-head', { hasText: '已完成' }).waitFor({ timeout: 120_000 });
  const status = JSON.parse((await rig.coreFetch(page, `/api/hive/agents/${id}`)).text);
  assert.ok(status.steps >= 1 && status.tokens > 0, JSON.stringify(status));
  assert.match(fs.readFileSync(path.join(rig.dataDir, 'local-engine.log'), 'utf8'), /start tiny-llama on port/);
  assert.deepEqual((await rig.gatewayRequests()).filter((r) => r.path.startsWith('/v1/chat')), []);
  console.log('screenshot:', await rig.screenshot(page, 'bots-setup-done'));
  rig.expectClean(page);
  await page.context().close();
});
