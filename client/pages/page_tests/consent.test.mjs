// The first consent follows the machine: a GPU is offered to the network only when the core
// found one, so a first run without a GPU lands in the chat with sharing off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

const card = { gpus: [{ name: 'NVIDIA GeForce RTX 4090', uuid: 'GPU-1', memory_mib: 24576, memory_free_mib: 24000,
  compute_cap: '8.9', driver: '570.86.10', pcie_gen: 4, pcie_width: 16 }] };
let rig;
before(async () => { rig = await Rig.start({ machine: card }); });
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

// Signed in with a trial and no consent answered: the page opens on the consent view.
async function consentView() {
  const page = await rig.open('/');
  if (!(await rig.coreFetch(page, '/api/state')).text.includes('"signed_in":true')) {
    const r = await rig.coreFetch(page, '/api/trial', { method: 'POST', body: '{}' });
    assert.equal(r.status, 200, r.text);
    await page.reload();
  }
  await page.getByRole('button', { name: '继续', exact: true }).waitFor();
  return {
    page,
    gpuBox: page.locator('label', { hasText: '把空闲的显卡借给网络' }).locator('input'),
    cpuBox: page.locator('label', { hasText: '也共享 CPU' }).locator('input'),
  };
}

// First: it leaves the consent unanswered for the run without a GPU.
browserTest('with a GPU the first consent proposes lending it', async () => {
  const { page, gpuBox, cpuBox } = await consentView();
  await page.getByText('NVIDIA GeForce RTX 4090').waitFor();
  assert.equal(await gpuBox.isChecked(), true);
  assert.equal(await cpuBox.isChecked(), false);
  assert.equal(await page.locator('#share-refused').count(), 0, 'the default sources declare their digests');
  rig.expectClean(page);
  await page.context().close();
});

// A build whose reference model comes from a plain file host, as a registry naming one
// would give: the consent view says, before "继续", that sharing would stop while preparing,
// names the file and its host, and says what to place where.
browserTest('a file nothing can check is told on the consent view before sharing starts', async () => {
  await rig.stopCore();
  await rig.startCore({ machine: card, core: process.env.TESTBUILD_CORE_PATH,
    env: { TEMBRA_TEST_PLAIN_DOWNLOADS: 'https://files.example' } });
  const { page } = await consentView();
  const said = page.locator('#share-refused');
  await said.waitFor();
  const text = await said.innerText();
  assert.match(text, /^还不能共享：qwen2\.5-1\.5b-instruct-q4_k_m\.gguf：这个版本没有记下它的 sha256，files\.example也没有给出/);
  assert.ok(text.includes('放进 ' + rig.dataDir + '/ref') && text.includes('.sha256'), text);
  console.log('screenshot:', await rig.screenshot(page, 'consent-refused'));
  rig.expectClean(page);
  await page.context().close();
  await rig.stopCore();
  await rig.startCore({ machine: card });
});

browserTest('without a GPU the first consent leaves the GPU unticked and "继续" lands in the chat', async () => {
  await rig.stopCore();
  await rig.startCore({ machine: null });
  const { page, gpuBox, cpuBox } = await consentView();
  await page.getByText('没有检测到显卡。').waitFor();
  assert.equal(await gpuBox.isChecked(), false);
  assert.equal(await cpuBox.isChecked(), false);
  rig.expectClean(page);  // before the chat, whose own calls to the stand-in are not this test's
  const consent = page.waitForRequest((r) => r.url().endsWith('/api/consent'));
  await page.getByRole('button', { name: '继续', exact: true }).click();
  const body = (await consent).postDataJSON();
  assert.equal(body.share, false);
  assert.equal(body.share_cpu, false);
  await page.waitForURL(/\/chat\/$/);
  const state = JSON.parse((await rig.coreFetch(page, '/api/state')).text);
  assert.equal(state.consent_current, true);
  assert.notEqual(state.consent.share, true);
  await page.context().close();
});
