// The local model pages on a core whose model hosts are the hub stand-in: the ticked uses,
// the feature table before and after the engine is there, trying embeddings and speech on
// the real engines, a pull that fails half-way and then resumes, and browsing models.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { spawnOwned } from '../../../testing/pages/owned_child.mjs';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig, hub, hubURL, hubCA, published, hubCore;
function steer(what, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(hubURL + '/standin/' + what, { method: 'POST', ca: hubCA }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  const caFile = path.join(rig.home, 'hub-ca.pem');
  hub = spawnOwned(process.env.HUB_STANDIN, ['-tls', '-ca-out', caFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => readline.createInterface({ input: hub.stdout }).once('line', resolve));
  hubURL = 'https://127.0.0.1:' + port.trim();
  hubCA = fs.readFileSync(caFile);
  // The core lists its models again only now and then: they are placed before it starts.
  rig.placeLocalModel('tiny-llama', { engine: false });
  rig.placeLocalModel('tiny-embed', { pooling: 1, engine: false });
  hubCore = async () => {
    await rig.stopCore();
    await rig.startCore({ core: process.env.TESTBUILD_CORE_PATH, env: {
      TEMBRA_TEST_MODEL_HOSTS: hubURL, TEMBRA_TEST_ROOTS: caFile, SPEECH_STANDIN_SPEAKERS: '103' } });
  };
  await hubCore();
  // Other bytes than the placed model's, so the pull has to download them.
  published = path.join(rig.home, 'published.gguf');
  execFileSync(process.env.TEST_MODEL_MAKER, ['-seed', '2', published]);
  assert.equal(await steer('hf', { repo: 'Owner/Tiny-GGUF', files: [{ path: 'tiny-Q8_0.gguf', file: published }] }), 200);
});
after(async () => {
  if (hub && hub.exitCode === null) hub.kill('SIGTERM');
  await rig?.stop();
});
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

const row = (page, id) => page.locator(`[data-feature="${id}"]`);

browserTest('sizes, counts and pull lines read as the page writes them', async () => {
  const page = await rig.open('/#/local');
  await page.locator('#features').waitFor();
  const got = await page.evaluate(() => ({
    sizes: [2 ** 30, 2 ** 30 - 1, 1.5 * 2 ** 30, 600 * 2 ** 20, 2 ** 20, 600 * 2 ** 10, 0].map(Tembra.sizeText),
    counts: [123000000, 35000, 120000, 9999, 100000000].map(Tembra.countText),
  }));
  assert.deepEqual(got.sizes, ['1.0 GB', '1024 MB', '1.5 GB', '600 MB', '1 MB', '0.6 MB', '0.0 MB']);
  assert.deepEqual(got.counts, ['1.2亿', '3.5万', '12万', '9999', '1.0亿']);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the ticked uses are what the view asks for, none included', async () => {
  const page = await rig.open('/#/local');
  await page.locator('#recommend').waitFor();
  const asked = page.waitForRequest((r) => r.url().includes('/api/localmodels?'));
  await page.locator('input[data-use="code"]').uncheck();
  assert.ok((await asked).url().endsWith('?uses=chat,vision,embedding'));
  assert.equal(await page.evaluate(() => localStorage.getItem('pick-uses')), 'chat,vision,embedding');
  await page.evaluate(() => localStorage.setItem('pick-uses', ''));
  const none = page.waitForRequest((r) => r.url().includes('/api/localmodels?'));
  await page.reload();
  assert.ok((await none).url().endsWith('?uses=none'));
  await page.locator('#recommend').waitFor();
  assert.equal(await page.locator('input[data-use]:checked').count(), 0);
  await page.evaluate(() => localStorage.removeItem('pick-uses'));
  await page.context().close();
});

browserTest('a model here without its engine offers no download; with the engine the features can be tried', async () => {
  let page = await rig.open('/#/local');
  for (const f of ['chat', 'embedding']) {
    await row(page, f).getByText('模型已在本机，第一次用时会装上本机引擎').waitFor();
    assert.equal(await row(page, f).locator('[data-pull]').count(), 0, f);
  }
  assert.match(await row(page, 'vision').locator('[data-pull]').innerText(), /^下载 \S+（[\d.]+ (GB|MB)）$/);
  const here = page.locator('[data-model="tiny-llama"]');
  await here.getByText('我的模型').waitFor();
  // A file the person put in the sharing folder while signed out is theirs, and its tags read in Chinese.
  assert.match(await here.innerText(), /你放进 models 文件夹的/);
  assert.doesNotMatch(await here.innerText(), /共享算力时下载/);
  const tags = await here.locator('.tag').allInnerTexts();
  assert.ok(tags.length > 0 && tags.every((t) => !/[a-z]/i.test(t)), tags.join(','));

  await page.context().close();

  rig.placeLocalModel('tiny-llama');
  rig.placeSpeechKit();
  await hubCore();
  page = await rig.open('/#/local');
  await row(page, 'chat').getByRole('link', { name: '试一下（tiny-llama）' }).waitFor();
  assert.equal(await row(page, 'chat').getByRole('link').first().getAttribute('href'), '/chat/?model=tiny-llama');

  const embedded = page.waitForResponse((r) => r.url().endsWith('/v1/embeddings'));
  await row(page, 'embedding').getByRole('button', { name: '试一下' }).click();
  const vectors = await (await embedded).json();
  await row(page, 'embedding').locator('.demo-rank li').nth(3).waitFor();
  const ranked = await row(page, 'embedding').locator('.demo-rank li').allInnerTexts();
  // The ranking, worked out here from the vectors the engine gave.
  const { sentences } = await page.evaluate(() => ({ sentences: TembraDemos.sentences }));
  const v = vectors.data.slice().sort((a, b) => a.index - b.index).map((d) => d.embedding);
  const cos = (a, b) => a.reduce((s, x, i) => s + x * b[i], 0) / Math.sqrt(a.reduce((s, x) => s + x * x, 0) * b.reduce((s, x) => s + x * x, 0));
  const want = sentences.map((s, i) => ({ s, c: cos(v[0], v[i + 1]) })).sort((a, b) => b.c - a.c).map((x) => x.c.toFixed(2) + '  ' + x.s);
  assert.deepEqual(ranked.map((t) => t.replace(/\s+/, '  ')), want.map((t) => t.replace(/\s+/, '  ')));

  // Speech to text from a file, through the speech server on the stand-in library.
  const wav = path.join(rig.home, 'hello.wav');
  const n = 8000;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22); b.writeUInt32LE(8000, 24); b.writeUInt32LE(16000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin(i / 3)), 44 + i * 2);
  fs.writeFileSync(wav, b);
  // One second at 8 kHz reaches the speech server as 16000 samples at 16 kHz.
  await row(page, 'asr').locator('input[type=file]').setInputFiles(wav);
  await row(page, 'asr').locator('.demo-text', { hasText: /samples=16000 rate=16000/ }).waitFor();

  const spoken = page.waitForResponse((r) => r.url().endsWith('/v1/audio/speech'));
  await row(page, 'tts').getByRole('button', { name: '朗读' }).click();
  assert.equal((await spoken).status(), 200);
  console.log('screenshot:', await rig.screenshot(page, 'local-models'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a pull cut half-way shows its failure and leaves the model absent; the next click resumes it', async () => {
  const page = await rig.open('/#/local', { allowFailing: ['/api/pull'] });
  await page.locator('#library').waitFor();
  const name = 'hf.co/Owner/Tiny-GGUF:Q8_0';
  const size = fs.statSync(published).size;
  assert.equal(await steer('fault', { cutAfter: Math.floor(size * 6 / 10), times: 1 }), 200);
  const lines = [];
  await page.exposeFunction('__pullLine', (t) => lines.push(t));
  await page.evaluate(() => new MutationObserver(() => { const l = document.getElementById('pull-line'); if (l) window.__pullLine(l.textContent); })
    .observe(document.getElementById('main'), { childList: true, characterData: true, subtree: true }));
  await page.locator('#library input').fill(name);
  await page.locator('#library').getByRole('button', { name: '下载', exact: true }).last().click();
  const failed = page.locator('#pull-line.error-line');
  await failed.waitFor();
  assert.match(await failed.innerText(), /^下载失败：.+（再点一次会接着下载）$/);
  assert.ok(lines.some((l) => l.startsWith('下载 ' + name + ' ')), 'progress came first: ' + lines.join(' | '));
  await page.locator('#models-here').waitFor();
  assert.equal(await page.locator(`[data-model="${name.toLowerCase()}"]`).count(), 0);

  await page.locator('#library input').fill(name);
  await page.locator('#library').getByRole('button', { name: '下载', exact: true }).last().click();
  await page.locator('#pull-line', { hasText: '好了：' + name + ' 已在本机' }).waitFor();
  await page.locator('#models-here [data-model]', { hasText: /tiny-gguf/i }).waitFor();
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a library row downloads checked against the digest the hub declares and is then here; a refusal invites no retry', async () => {
  // The row's file at its exact size: the tiny model, then zeros (a sparse file).
  const row = { repo: 'nomic-ai/nomic-embed-text-v1.5-GGUF', file: 'nomic-embed-text-v1.5.f16.gguf', size: 274290560 };
  const big = path.join(rig.home, 'nomic.gguf');
  fs.copyFileSync(published, big);
  fs.truncateSync(big, row.size);
  assert.equal(await steer('hf', { repo: row.repo, files: [{ path: row.file, file: big }] }), 200);
  // A file the hub keeps in git: it declares no digest for it.
  assert.equal(await steer('hf', { repo: 'Qwen/Qwen3-Embedding-0.6B-GGUF', files: [{ path: 'Qwen3-Embedding-0.6B-Q8_0.gguf', file: published, lfs: false }] }), 200);

  const page = await rig.open('/#/local', { allowFailing: ['/api/pull'] });
  const library = page.locator('#library');
  await library.locator('[data-library="nomic-embed-text"] [data-pull]').click();
  await page.locator('#pull-line', { hasText: '好了：nomic-embed-text 已在本机' }).waitFor({ timeout: 120000 });
  await library.locator('[data-library="nomic-embed-text"] .ok', { hasText: '已在本机' }).waitFor();

  await library.locator('[data-library="qwen3-embedding:0.6b"] [data-pull]').click();
  const failed = page.locator('#pull-line.error-line');
  await failed.waitFor();
  assert.equal(await failed.innerText(), '下载失败：Qwen3-Embedding-0.6B-Q8_0.gguf 没有给出 sha256，没法校验，不下载');
  rig.expectClean(page);
  await page.context().close();
  fs.rmSync(big);
});

browserTest('pull lines name each step with the whole percentage', async () => {
  const page = await rig.open('/#/local');
  await page.locator('#features').waitFor();
  const got = await page.evaluate(() => [
    { status: 'pulling manifest' }, { status: 'pulling 0123456789ab', total: 2 ** 31, completed: 2 ** 30 },
    { status: 'pulling 0123456789ab', total: 1000, completed: 999 }, { status: 'verifying sha256 digest' },
    { status: 'writing manifest' }, { status: 'success' },
  ].map((j) => Tembra.pullText('m', j)));
  assert.deepEqual(got, ['查找 m', '下载 m 50%（1.0 GB / 2.0 GB）', '下载 m 99%（0.0 MB / 0.0 MB）', '校验', 'writing manifest', '好了：m 已在本机']);
  await page.context().close();
});

browserTest('browsing: the default list, a sort Ollama lacks, no items, and a hand-over to the address card', async () => {
  await steer('search', { search: 'qwen', rows: [{ id: 'Qwen/Qwen3-4B-GGUF', downloads: 123000000, likes: 7, createdAt: '2025-04-29T10:00:00.000Z', tags: ['gguf'] }] });
  const page = await rig.open('/#/models');
  const browsed = [];
  page.on('request', (r) => { if (r.url().includes('/api/modelbrowse?')) browsed.push(new URL(r.url()).search); });
  await page.getByText('没找到。换个词，或去掉“只看去对齐版”。').waitFor();
  await page.reload();
  await page.getByText('没找到。换个词，或去掉“只看去对齐版”。').waitFor();
  await page.getByRole('button', { name: '点赞最多' }).click();
  await page.getByRole('button', { name: 'Ollama' }).click();
  await page.locator('#browse-list p').waitFor();
  assert.deepEqual([...new Set(browsed)], ['?src=hf&sort=trending&q=', '?src=hf&sort=likes&q=', '?src=ollama&sort=new&q=']);
  assert.equal(await page.locator('button.pill-choice.on', { hasText: '最新' }).count(), 1);

  await page.getByRole('button', { name: 'Hugging Face' }).click();
  await page.locator('#browse-q').fill('qwen');
  await page.locator('#browse-q').press('Enter');
  const item = page.locator('[data-repo="Qwen/Qwen3-4B-GGUF"]');
  await item.waitFor();
  assert.match(await item.innerText(), /下载 1\.2亿 · 2025-04-29/);
  const looked = page.waitForRequest((r) => r.url().endsWith('/api/modelurl'));
  await item.getByRole('button', { name: '看适合我的版本' }).click();
  assert.deepEqual((await looked).postDataJSON(), { url: hubURL + '/Qwen/Qwen3-4B-GGUF' });
  assert.equal(new URL(page.url()).hash, '#/local');
  assert.equal(await page.locator('#model-url').inputValue(), hubURL + '/Qwen/Qwen3-4B-GGUF');
  await page.context().close();
});
