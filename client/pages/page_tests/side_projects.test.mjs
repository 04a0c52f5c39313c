// The Projects view with the hive inbox: the relays of briefings and approvals to the
// gateway stand-in's "/hive/v1/" routes, projects with routines run in the page, and the
// hand-over to the hive; and the preview frame's own headers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Rig } from '../../../testing/pages/rig.mjs';

let rig;
let signedOut;
before(async () => {
  rig = await Rig.start();
  if (!rig) return;
  const page = await rig.open('/');
  signedOut = await rig.coreFetch(page, '/api/hive/briefings');
  await rig.signIn(page);
  await page.context().close();
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

const chat = (content) => ({ object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content } }] });
const seen = async (p) => (await rig.gatewayRequests()).filter((r) => r.path === p);

browserTest('the relays answer empty lists signed out, cut bodies at 16 KiB and keep the ID one segment', async () => {
  assert.equal(signedOut.status, 200);
  assert.deepEqual(JSON.parse(signedOut.text), { briefings: [], approvals: [] });
  assert.equal((await seen('/hive/v1/briefings')).length, 0, 'nothing went to the gateway');
  const page = await rig.open('/#/account');
  await rig.script({ path: '/hive/v1/approvals/ap-9/resolve', status: 409, body: { error: 'already resolved' } });
  const big = JSON.stringify({ note: 'x'.repeat(20 << 10) });
  const r = await rig.coreFetch(page, '/api/hive/approvals/ap-9/resolve', { method: 'POST', body: big });
  assert.equal(r.status, 409, 'the dispatcher answer comes back as it is');
  assert.deepEqual(JSON.parse(r.text), { error: 'already resolved' });
  const got = (await seen('/hive/v1/approvals/ap-9/resolve'))[0];
  assert.equal(got.body, big.slice(0, 16 << 10));
  assert.match(got.header.Authorization, /^Bearer /);
  await rig.coreFetch(page, '/api/hive/approvals/..%2F..%2F..%2Fv1%2Faccount%2Fmerge/resolve', { method: 'POST', body: '{}' });
  assert.equal((await seen('/v1/account/merge')).length, 0);
  const escaped = (await rig.gatewayRequests()).filter((q) => q.path.includes('account/merge')).map((q) => q.path);
  assert.deepEqual(escaped, ['/hive/v1/approvals/../../../v1/account/merge/resolve'], 'one segment below the approvals');
  await page.context().close();
});

browserTest('the preview frame runs inline code only, framed by the client alone', async () => {
  const r = await fetch(rig.base + '/console/preview.html');
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-security-policy'), "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; " +
    "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; sandbox allow-scripts");
  assert.equal(r.headers.get('x-frame-options'), 'SAMEORIGIN');
  assert.match(await r.text(), /preview-ready/);
});

// The stand-in answers 404 to inbox routes that no test scripted: the view takes those as empty.
const quiet = { allowFailing: ['/api/hive/', '/v1/chat/completions'] };

browserTest('the inbox: empty, then an approval agreed and a briefing read', async () => {
  const page = await rig.open('/#/projects', quiet);
  await page.getByText('暂无未读云端简报或待审批操作。').waitFor();
  assert.equal((await seen('/hive/v1/briefings')).at(-1).query, 'unread=1');
  // Standing answers: the view polls, so a counted answer could be used up before the
  // test sees it. They turn empty once the test has seen them, before it acts on them.
  await rig.script({ path: '/hive/v1/approvals', count: -1, body: { approvals: [{ id: 'ap-1', tool: 'shell', summary: 'rm -rf build', cost: 3 }] } });
  await rig.script({ path: '/hive/v1/briefings', count: -1, body: { briefings: [{ id: 'br-1', title: '周报', summary: '三件事' }] } });
  await rig.script({ path: '/hive/v1/approvals/ap-1/resolve', body: { ok: true } });
  await rig.script({ path: '/hive/v1/briefings/br-1/read', body: { ok: true } });
  await page.reload();
  const approval = page.locator('[data-approval="ap-1"]');
  await approval.getByText('⚠ 待审批敏感操作 · shell').waitFor();
  assert.match(await approval.innerText(), /rm -rf build \(预计 3 积分\)/);
  await page.locator('[data-briefing="br-1"]').getByText('✦ 周报').waitFor();
  await rig.script({ path: '/hive/v1/approvals', count: -1, body: { approvals: [] } });
  await approval.getByRole('button', { name: '同意' }).click();
  await approval.waitFor({ state: 'detached' });
  await rig.script({ path: '/hive/v1/briefings', count: -1, body: { briefings: [] } });
  await page.locator('[data-briefing="br-1"]').getByRole('button', { name: '已读' }).click();
  await page.getByText('暂无未读云端简报或待审批操作。').waitFor();
  assert.deepEqual(JSON.parse((await seen('/hive/v1/approvals/ap-1/resolve'))[0].body), { approved: true, note: 'owner approved' });
  assert.deepEqual(JSON.parse((await seen('/hive/v1/briefings/br-1/read'))[0].body), {});
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a project gets routines, runs one in the page and goes to the hive', async () => {
  const page = await rig.open('/#/projects', quiet);
  // The page's own dialog asks; each takes its proposal.
  const confirm = async (title, labels) => {
    const ask = page.getByRole('dialog', { name: title });
    for (const l of labels) await ask.getByLabel(l).waitFor();
    await ask.getByRole('button', { name: '确定' }).click();
    await ask.waitFor({ state: 'detached' });
  };
  const made = page.waitForRequest((r) => r.url().endsWith('/api/projects') && r.method() === 'POST');
  await page.getByRole('button', { name: '+ 新建项目' }).click();
  await confirm('新建项目', ['项目名称', '项目指令（给模型的长期要求）']);
  assert.deepEqual((await made).postDataJSON(), { name: '我的工作项目', instructions: '回答简洁、给出可执行步骤' });
  const card = page.locator('.project');
  await card.getByText('未设置项目指令').or(card.getByText('回答简洁、给出可执行步骤')).waitFor();
  assert.match(await card.innerText(), /例行任务 \(Routines\): 0/);

  const bodies = [];
  for (const n of [1, 2]) {
    const put = page.waitForRequest((r) => /\/api\/projects\/prj-/.test(r.url()) && r.method() === 'PUT');
    await card.getByRole('button', { name: '+ 添加例行任务' }).click();
    await confirm('添加例行任务', ['例行任务名称', '要做什么']);
    bodies.push((await put).postDataJSON());
    await card.getByText('例行任务 (Routines): ' + n).waitFor();
  }
  const routine = { name: '每日巡检', schedule: 'daily 09:00', prompt: '帮我汇总今日关键动态', enabled: true };
  assert.equal(bodies[1].routines.length, 2);
  assert.deepEqual(bodies[1].routines[0], bodies[0].routines[0], 'the old routines go along');
  for (const r of bodies[1].routines) {
    assert.match(r.id, /^r-\d+$/);
    assert.deepEqual({ ...r, id: undefined }, { ...routine, id: undefined });
  }
  await card.getByText('⏰ 每日巡检 (daily 09:00)').first().waitFor();

  const answer = '甲'.repeat(300);
  await rig.script({ path: '/v1/chat/completions', body: chat(answer) });
  await card.getByRole('button', { name: '立即运行' }).first().click();
  await card.locator('.run-result', { hasText: '执行结果：' }).waitFor();
  assert.equal(await card.locator('.run-result').innerText(), '执行结果：' + answer.slice(0, 280));
  const asked = JSON.parse((await seen('/v1/chat/completions')).at(-1).body);
  assert.deepEqual(asked.messages, [{ role: 'system', content: '回答简洁、给出可执行步骤' }, { role: 'user', content: '帮我汇总今日关键动态' }]);
  await rig.script({ path: '/v1/chat/completions', status: 500, body: { error: { message: 'boom' } } });
  await card.getByRole('button', { name: '立即运行' }).first().click();
  await card.locator('.run-result', { hasText: '执行失败：' }).waitFor();

  const popup = page.waitForEvent('popup');
  await card.getByRole('button', { name: '在蜂巢执行' }).click();
  const opened = new URL((await popup).url());
  assert.equal(opened.pathname, '/console/hive');
  assert.equal(opened.searchParams.get('text'), '回答简洁、给出可执行步骤\n我的工作项目');
  console.log('screenshot:', await rig.screenshot(page, 'projects'));
  rig.expectClean(page);
  await page.context().close();
});
