// The share view with the platform's earnings, the coding tools, and the start guide's
// model for the GPUs at hand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Rig } from '../../../testing/pages/rig.mjs';

const terminal = { 'x-terminal-emulator': '#!/bin/sh\nexit 0\n', claude: '#!/bin/sh\nexit 0\n' };
let rig;
before(async () => {
  rig = await Rig.start({ programs: terminal });
  if (!rig) return;
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

browserTest('the share view shows earnings, standby words, the empty log, and starts sharing', async () => {
  // Twice: the view draws itself again, earnings and all, once sharing has started.
  await rig.script({ path: '/v1/contributions', count: 2, body: {
    earned: 5, pending: 2, hold_days: 3,
    standby: { today: 1.5, gpu_hours: 3, rate: 0.5, daily_cap: 12 },
    nodes: [{ name: 'box', online: true, serving: 'qwen3:8b', standby: 'low-vram', standby_detail: 6144, min_free_gib: 8 },
      { name: 'den', online: false, standby: 'ready', standby_gpus: 2 }],
  } });
  const page = await rig.open('/#/share');
  await page.getByText('可用 5 积分；确认期中 2 积分（平台抽查通过后释放，约 3 天）').waitFor();
  await page.getByText('显存不够：空闲 6.0 GB，至少要 8 GB。关掉占显存的程序就能开始计奖励').waitFor();
  await page.getByText('待命中（2 张卡）').waitFor();
  await page.getByText('节点日志').click();
  await page.getByText('（还没有日志）').waitFor();
  const share = page.waitForRequest((r) => r.url().endsWith('/api/share'));
  const redrawn = page.waitForResponse((r) => r.url().endsWith('/v1/contributions'));
  await page.getByRole('button', { name: '开始共享' }).click();
  assert.deepEqual((await share).postDataJSON(), { share: true });
  assert.equal((await redrawn).status(), 200);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a failed earnings call says so', async () => {
  await rig.script({ path: '/v1/contributions', status: 500, body: { error: 'boom' } });
  const page = await rig.open('/#/share');
  await page.getByText('暂时取不到收益，稍后刷新页面再看。（boom）').waitFor();
  await page.context().close();
});

// A gateway without the earnings route: the view says what is not there, and nothing raw.
browserTest('a platform without the earnings route says that earnings are not available', async () => {
  await rig.script({ path: '/v1/contributions', status: 404, body: '404 page not found\n', content_type: 'text/plain' });
  const page = await rig.open('/#/share', { allowFailing: ['/v1/contributions'] });
  const said = page.getByText('这个平台还没有提供共享收益的统计，这里暂时看不到积分。');
  await said.waitFor();
  const text = await page.locator('main').innerText();
  assert.doesNotMatch(text, /404|not found|正在取收益/i);
  console.log('screenshot:', await rig.screenshot(page, 'share-no-earnings'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the coding tools open a terminal, and a missing tool shows its install line', async () => {
  const page = await rig.open('/#/code');
  const claude = page.locator('[data-tool="claude"]');
  await claude.getByText('已安装').waitFor();
  const codex = page.locator('[data-tool="codex"]');
  await codex.getByText('没有检测到').waitFor();
  await codex.getByText('npm install -g @openai/codex').waitFor();
  await codex.getByRole('button', { name: '复制' }).waitFor();
  await claude.getByRole('button', { name: '在新终端里打开' }).click();
  const result = page.locator('#launch-result');
  await page.waitForFunction(() => document.getElementById('launch-result').textContent !== '');
  assert.equal(await result.textContent(), '已打开新的终端窗口。claude 用 自动（网络上的分布式模型），在 ' + rig.home + ' 里工作。');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the start guide recommends a model for the largest card', async () => {
  const cases = [
    { machine: null, model: 'qwen3:4b', note: true },
    { machine: { gpus: [{ name: 'NVIDIA GeForce RTX 4090', uuid: 'GPU-1', memory_mib: 24576, memory_free_mib: 24000,
      compute_cap: '8.9', driver: '570.86.10', pcie_gen: 4, pcie_width: 16 }] }, model: 'qwen3:32b', note: false },
  ];
  for (const c of cases) {
    await rig.stopCore();
    await rig.startCore({ machine: c.machine, programs: terminal });
    const page = await rig.open('/#/start');
    await page.locator('.recommend strong').waitFor();
    assert.equal(await page.locator('.recommend strong').textContent(), c.model);
    assert.equal(await page.getByText('更大的模型会自动交给网络上的 GPU 来跑。').count(), c.note ? 1 : 0);
    assert.ok((await page.locator('pre').textContent()).includes('tembra run ' + c.model));
    rig.expectClean(page);
    await page.context().close();
  }
});

browserTest('the start guide\'s local switch shows the address, the token and why 11434 was not taken', async () => {
  // 11434 held here (or by whoever holds it already): the core cannot take it.
  const holder = net.createServer();
  await new Promise((resolve) => { holder.once('error', resolve); holder.listen(11434, '127.0.0.1', resolve); });
  try {
    const page = await rig.open('/#/start');
    await page.getByText('一键开启本地接口 & 接管 Ollama 11434').click();
    const port = page.locator('.ollama-port.error-line');
    await port.waitFor();
    assert.match(await port.textContent(), /^11434 端口没有接管：\S+/);
    assert.match(await page.locator('.local-base').textContent(), /^http:\/\/[^/]+:\d+\/v1$/);
    assert.match(await page.locator('.local-token').textContent(), /^\S{16,}$/);
    await page.locator('.local-done').getByRole('button', { name: '复制' }).waitFor();
    assert.ok(page.url().endsWith('#/start'), 'the guide stays, with what was switched on');
    await page.context().close();
  } finally {
    holder.close();
  }
});
