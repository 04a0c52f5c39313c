// The chat vault's screens, the 15-minute lock, its backup, and the secret switch inside the
// client, in Chromium through the real core; the page's crypto scripts as the page serves them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
  await fetch(rig.gatewayURL + '/standin/models', { method: 'POST', body: JSON.stringify({ data: [{ id: 'auto' }, { id: 'chat-default' }] }) });
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));
const EXPECTED = ['/v1/e2e/nodes'];
const sse = (text) => 'data: ' + JSON.stringify({ choices: [{ delta: { content: text } }] }) + '\n\ndata: [DONE]\n\n';

async function openChat(opts = {}) {
  const page = await rig.open('/chat/', { allowFailing: EXPECTED, ...opts });
  await page.locator('#input').waitFor();
  await page.locator('#web-switch').uncheck();
  return page;
}
async function converse(page, q, a) {
  await rig.script({ path: '/v1/chat/completions', action: 'stream', body: sse(a), content_type: 'text/event-stream' });
  await page.locator('#input').fill(q);
  await page.locator('#input').press('Enter');
  await page.locator('.msg.assistant:not(.streaming) .body', { hasText: a }).waitFor();
  await page.locator('#chat-list .entry a', { hasText: q.slice(0, 28) }).waitFor();
}
const records = (page) => page.evaluate(() => new Promise((resolve) => {
  const r = indexedDB.open('duvra-chat', 1);
  r.onsuccess = () => { const q = r.result.transaction('chats').objectStore('chats').getAll(); q.onsuccess = () => resolve(q.result); };
}));
async function turnOn(page, pass) {
  await page.locator('#settings-button').click();
  await page.locator('#vault-pass').fill(pass);
  await page.locator('#vault-pass2').fill(pass);
  await page.locator('#vault-on').click();
}

browserTest('the vault: passphrase rules, sealed records, a wrong passphrase, the backup', async () => {
  const page = await openChat();
  await converse(page, '我的秘密计划', '这是秘密回答');
  await turnOn(page, '1234567');
  await page.locator('#vault-message', { hasText: '口令至少需要 8 个字符。' }).waitFor();
  await page.locator('#vault-pass').fill('correct horse');
  await page.locator('#vault-pass2').fill('correct horsE');
  await page.locator('#vault-on').click();
  await page.locator('#vault-message', { hasText: '两次输入的口令不一致。' }).waitFor();
  await page.locator('#vault-pass2').fill('correct horse');
  await page.locator('#vault-on').click();
  await page.locator('#vault-message', { hasText: '已开启本机加密并完成历史记录加密。' }).waitFor();
  let stored = await records(page);
  assert.equal(stored.length, 1);
  assert.equal(stored[0].__enc, 'tembra-vault-v1');
  assert.equal(JSON.stringify(stored).includes('秘密'), false, 'no plain text is kept');
  const meta = JSON.parse(await page.evaluate(() => localStorage.getItem('duvra-chat-vault:acct-x') || Object.keys(localStorage).filter((k) => k.startsWith('duvra-chat-vault:')).map((k) => localStorage.getItem(k))[0]));
  assert.equal(meta.iter, 600000);
  assert.equal(meta.alg, 'PBKDF2-SHA256-600k+HKDF-SHA256+AES-256-GCM');

  // A backup under its own passphrase.
  const download = page.waitForEvent('download');
  await page.locator('#vault-export').click();
  await page.getByPlaceholder('备份口令（至少 8 个字符）').fill('backup pass');
  await page.getByRole('button', { name: '确定' }).click();
  const file = await Promise.race([download.then((d) => d.path()), page.locator('#vault-message.bad').waitFor().then(async () => { throw new Error(await page.locator('#vault-message').textContent()); })]);
  const backup = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(backup.format, 'tembra-chat-vault-backup');
  assert.equal((await (await download).suggestedFilename()), 'tembra-chats.tembravault.json');

  await page.getByRole('button', { name: '立即锁定' }).click();
  await page.locator('#locked-screen', { hasText: '本机加密保险箱已锁定' }).waitFor();
  const before = await records(page);
  await page.locator('#unlock-pass').fill('wrong horse');
  await page.locator('#unlock').click();
  await page.locator('#unlock-message', { hasText: '口令不对，无法解密本机记录。' }).waitFor();
  assert.deepEqual(await records(page), before, 'the records are untouched');
  await page.locator('#unlock-pass').fill('correct horse');
  await page.locator('#unlock').click();
  await page.locator('#chat-list .entry a', { hasText: '我的秘密计划' }).waitFor();

  await page.locator('#settings-button').click();
  await page.locator('#vault-import-file').setInputFiles(file);
  await page.getByPlaceholder('备份的口令').fill('backup pass');
  await page.getByRole('button', { name: '确定' }).click();
  await page.locator('#vault-message', { hasText: '已导入 1 个加密对话。' }).waitFor();
  stored = await records(page);
  assert.equal(stored.length, 2);
  assert.ok(stored.every((r) => r.__enc === 'tembra-vault-v1'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('15 idle minutes lock the vault', async () => {
  const page = await openChat({ clock: true });
  await converse(page, '时钟下的对话', '好的');
  await turnOn(page, 'correct horse');
  await page.locator('#vault-message', { hasText: '已开启本机加密并完成历史记录加密。' }).waitFor();
  await page.getByRole('button', { name: '关闭' }).last().click();
  await page.clock.runFor(15 * 60_000 - 1_000);
  assert.equal(await page.locator('#locked-screen').count(), 0);
  await page.clock.runFor(1_000);
  await page.locator('#locked-screen').waitFor();
  assert.equal(await page.locator('#chat-list .entry').count(), 0, 'the conversations held in memory are gone');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('inside the client the secret switch shows only with an own verifier set, and fails closed', async () => {
  const page = await openChat();
  assert.equal(await page.locator('#secret-label').isVisible(), false);
  assert.equal(await page.locator('#anon-label').isVisible(), false);
  const served = await rig.coreFetch(page, '/chat/e2e.js');
  assert.equal(served.text.includes('@E2E_LABEL'), false, 'the build put the labels in');
  assert.ok(served.text.includes(JSON.parse(fs.readFileSync(process.env.E2E_LABELS, 'utf8')).info));
  const inPage = await page.evaluate(async () => [DuvraE2E.pad('a'.repeat(1025)).length,
    await DuvraE2E.verifyToken({}, {}, 0).catch((e) => e.message), await DuvraTLog.rootOf([]), typeof DuvraMint.blind, TembraChatVault.ITERATIONS]);
  assert.deepEqual(inPage, [2048, 'no quorum configured: the browser does not know which verifiers to trust',
    'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 'function', 600000]);

  await page.evaluate(() => localStorage.setItem('duvra-chat-verifiers', JSON.stringify({ verifiers: { v1: '00'.repeat(32) }, quorum: 1 })));
  await page.reload();
  await page.locator('#secret-label').waitFor();
  await page.locator('#web-switch').uncheck();
  await page.locator('#secret-switch').check();
  const before = (await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions').length;
  await page.locator('#input').fill('机密的问题');
  await page.locator('#input').press('Enter');
  await page.locator('#failure', { hasText: /^现在没有可用的机密节点（.+）。可以关掉“机密”用普通模式，或稍后再试。/ }).waitFor();
  assert.equal((await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions').length, before, 'nothing went in the clear');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('in Chromium the page\'s scripts reproduce the published HPKE vector and Merkle roots', async () => {
  const vectors = JSON.parse(fs.readFileSync(new URL('./chat_crypto_vectors.json', import.meta.url), 'utf8'));
  const page = await openChat();
  const got = await page.evaluate(async ({ hpke, merkle }) => {
    const h = (x) => Uint8Array.from(x.match(/../g) || [], (b) => parseInt(b, 16));
    const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
    const out = [];
    for (const v of hpke) {
      const s = await DuvraE2E.setupSender(h(v.pkRm), h(v.info), v.aead, h(v.skEm));
      out.push(hex(s.enc), hex(s.key), hex(s.baseNonce), hex(s.exporterSecret));
      for (const e of v.encryptions) out.push(hex(await s.seal(h(e.aad), h(e.pt))));
      for (const e of v.exports) out.push(hex(await s.export(h(e.context), e.length)));
    }
    for (let n = 1; n <= merkle.leaves.length; n++) out.push(await DuvraTLog.rootOf(merkle.leaves.slice(0, n).map((x) => btoa(String.fromCharCode(...h(x))))));
    return out;
  }, vectors);
  const want = vectors.hpke.flatMap((v) => [v.enc, v.key, v.base_nonce, v.exporter_secret, ...v.encryptions.map((e) => e.ct), ...v.exports.map((e) => e.value)]);
  assert.deepEqual(got, [...want, ...vectors.merkle.roots]);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('inside the client a key handed in the address is dropped: the fragment goes and no key is stored', async () => {
  const handed = 'sk-handed-in-the-address-0123456789';
  const page = await rig.open('/chat/#key=' + handed, { allowFailing: EXPECTED });
  await page.locator('#input').waitFor();
  // Start-up is past the point where the public site keeps a key: the tenant is stored.
  await page.waitForFunction(() => localStorage.getItem('duvra-chat-tenant'));
  const seen = await page.evaluate(() => ({
    hash: location.hash, href: location.href,
    stored: ['duvra-chat-key', 'duvra-trial-key', 'tembra-trial-key'].map((k) => [localStorage.getItem(k), sessionStorage.getItem(k)]),
    anywhere: [...Object.keys(localStorage).map((k) => localStorage.getItem(k)), ...Object.keys(sessionStorage).map((k) => sessionStorage.getItem(k))],
  }));
  assert.equal(seen.hash, '');
  assert.equal(seen.href.includes(handed), false);
  assert.deepEqual(seen.stored, [[null, null], [null, null], [null, null]]);
  assert.equal(seen.anywhere.some((v) => String(v).includes(handed)), false, 'under no other name either');
  assert.equal(JSON.stringify(await rig.gatewayRequests()).includes(handed), false, 'the gateway never saw it');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('projects carry their instructions and notes into the system message; export names the file from the title', async () => {
  const page = await openChat();
  await page.locator('#projects-button').click();
  await page.getByRole('button', { name: '新建项目' }).click();
  await page.locator('#project-save').click();
  await page.locator('#project-message', { hasText: '请填写项目名称。' }).waitFor();
  await page.locator('#project-name').fill('旅行');
  await page.locator('#project-instructions').fill('回答要简短。');
  await page.locator('#project-note-text').fill('护照在抽屉里');
  await page.locator('#project-add-note').click();
  await page.locator('#project-note-file').setInputFiles({ name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.alloc(120 * 1024, 'a') });
  await page.locator('#project-message', { hasText: '资料总大小不能超过 120 KB。' }).waitFor();
  await page.locator('#project-save').click();
  await page.locator('#projects-button').click();
  await page.locator('.project', { hasText: '0 个对话 · 1 份资料' }).getByRole('button', { name: '进入' }).click();
  await page.locator('#chat-list .empty', { hasText: '这个项目里还没有对话' }).waitFor();

  await converse(page, '去东京/大阪: 要带什么?', '带护照。');
  const sent = JSON.parse((await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions').at(-1).body);
  assert.match(sent.messages[0].content, /项目指令（旅行）：\n回答要简短。\n\n【项目资料：笔记】\n护照在抽屉里/);
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: '导出' }).click();
  const d = await download;
  assert.equal(d.suggestedFilename(), '去东京_大阪_要带什么_.md');
  assert.match(fs.readFileSync(await d.path(), 'utf8'), /^# 去东京\/大阪: 要带什么\?\n\n## 我\n\n去东京\/大阪: 要带什么\?\n\n## 自动（推荐）\n\n带护照。\n/);
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the list: day headings, pinned first, and search in message texts with a snippet', async () => {
  const page = await openChat();
  const tenant = await page.evaluate(() => DuvraChat.state.tenant);
  const day = 86_400_000, now = Date.now();
  await page.evaluate(([tenant, rows]) => new Promise((resolve, reject) => {
    const r = indexedDB.open('duvra-chat', 1);
    r.onsuccess = () => {
      const t = r.result.transaction('chats', 'readwrite');
      rows.forEach(([id, title, updated, pinned, text]) => t.objectStore('chats').put({ id, title, updated, pinned, messages: [{ role: 'user', content: text, t: updated }] }, tenant + '/' + id));
      t.oncomplete = resolve; t.onerror = () => reject(t.error);
    };
  }), [tenant, [
    ['a'.repeat(20), '很久以前', now - 30 * day, false, '说过一次关于火山的话题'],
    ['b'.repeat(20), '前几天', now - 3 * day, false, '普通的内容'],
    ['c'.repeat(20), '昨天的', new Date(new Date(now).setHours(0, 0, 0, 0)).getTime() - 1000, false, '普通'],
    ['d'.repeat(20), '置顶的', now - 60 * day, true, '重要'],
    ['e'.repeat(20), '今天的', now, false, '今天聊了 Volcano 的照片'],
  ]]);
  await page.reload();
  await page.locator('#chat-list .entry').nth(4).waitFor();
  assert.deepEqual(await page.locator('#chat-list .group').allTextContents(), ['置顶', '今天', '昨天', '过去 7 天', '更早']);
  assert.deepEqual(await page.locator('#chat-list .entry > a').evaluateAll((l) => l.map((a) => a.title)), ['置顶的', '今天的', '昨天的', '前几天', '很久以前']);

  await page.locator('input.search').fill('火山');
  await page.locator('#chat-list .snippet').first().waitFor();
  assert.deepEqual(await page.locator('#chat-list .entry > a').evaluateAll((l) => l.map((a) => a.title)), ['很久以前']);
  assert.equal(await page.locator('#chat-list .snippet').textContent(), '说过一次关于火山的话题');
  await page.locator('input.search').fill('volcano');
  await page.locator('#chat-list .entry > a[title="今天的"] .snippet').waitFor();
  assert.equal(await page.locator('#chat-list .entry').count(), 1, 'case does not count, only the newest search shows');
  rig.expectClean(page);
  await page.context().close();
});
