// The default space pages and the flagship page as the app page route serves them.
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
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

// Opens a shell page first for the session, then the app page; the page's posts to its
// parent (itself, at the top) are gathered in window.__posts.
async function openApp(id, allowFailing = []) {
  // A view of the shell's own: bare "/" sends a signed-in person on to the chat page.
  const page = await rig.open('/#/account', { allowFailing });
  await page.addInitScript(() => {
    window.__posts = [];
    window.addEventListener('message', (e) => { if (e.data && e.data.type) window.__posts.push(e.data); });
  });
  // The shell keeps calls open while it runs; all the test needs of it is the session.
  await assert.doesNotReject(async () => {
    for (let i = 0; i < 600 && !(await page.context().cookies()).some((c) => c.name === 'tamsel_session'); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
  });
  assert.ok((await page.context().cookies()).some((c) => c.name === 'tamsel_session'), 'the shell handed out no session');
  page.problems.length = 0;  // the shell's, which only handed out the session
  await page.goto(rig.base + '/api/apps/' + id + '/ui');
  return page;
}

// The page's posts of this moment. A post is delivered in a later task, so a marker posted
// now comes in after every post the page made before it.
async function postsSoFar(page, type) {
  return page.evaluate((type) => new Promise((resolve) => {
    const mark = 'posts-so-far-' + Math.random();
    const on = (e) => {
      if (e.data !== mark) return;
      window.removeEventListener('message', on);
      resolve(window.__posts.filter((p) => p.type === type));
    };
    window.addEventListener('message', on);
    window.postMessage(mark, '*');
  }), type);
}

const offer = (o) => ({ platform: 'jd', title: 't', store: '', listPrice: 0, crossStep: 0, crossOff: 0, subsidy: 0, coupon: 0,
  memberRate: 1, shipping: 0, giftValue: 0, priceProtectDays: 0, isOfficial: false, hasInsurance: false, status: 'alt', ...o });

async function showState(page, offers) {
  await page.evaluate((offers) => window.postMessage({ type: 'tembra-space:state', state: { offers } }, '*'), offers);
}
async function card(page, id) {
  return page.locator(`.card[data-id="${id}"]`);
}

browserTest('the shopping page works out net prices and marks', async () => {
  const page = await openApp('cn-smart-shopper');
  await page.locator('h1').filter({ hasText: '智购比价空间 · 全平台智购助手' }).waitFor();
  await showState(page, [
    offer({ id: 'cross', listPrice: 1000, crossStep: 300, crossOff: 50 }),
    offer({ id: 'under', listPrice: 250, crossStep: 300, crossOff: 50 }),
    offer({ id: 'member', listPrice: 850, memberRate: 0.9 }),
    offer({ id: 'rate1', listPrice: 850, memberRate: 1 }),
    offer({ id: 'rate12', listPrice: 850, memberRate: 1.2 }),
    offer({ id: 'zero', listPrice: 0, shipping: 10, giftValue: 20 }),
  ]);
  await (await card(page, 'cross')).getByText('满减 -¥150.00').waitFor();
  assert.match(await (await card(page, 'under')).innerText(), /直接按标价核算/);
  assert.match(await (await card(page, 'member')).innerText(), /会员 -¥85.00/);
  for (const id of ['rate1', 'rate12']) assert.doesNotMatch(await (await card(page, id)).innerText(), /会员/);
  assert.match(await (await card(page, 'zero')).innerText(), /¥0\.00/);

  await showState(page, [
    offer({ id: 'official', platform: 'jd', listPrice: 100, isOfficial: true, hasInsurance: true, priceProtectDays: 30 }),
    offer({ id: 'plain', platform: 'taobao', listPrice: 100, hasInsurance: true, priceProtectDays: 30 }),
    offer({ id: 'dropped', listPrice: 10, isOfficial: true, hasInsurance: true, priceProtectDays: 30, status: 'drop' }),
  ]);
  await (await card(page, 'official')).getByText('售后最稳').waitFor();
  assert.doesNotMatch(await (await card(page, 'plain')).innerText(), /售后最稳/);
  for (const id of ['official', 'plain']) assert.match(await (await card(page, id)).innerText(), /最低到手价/);
  assert.doesNotMatch(await (await card(page, 'dropped')).innerText(), /最低到手价|售后最稳/);

  await showState(page, [offer({ id: 'low', listPrice: 100, hasInsurance: true, priceProtectDays: 10 })]);  // 55
  await (await card(page, 'low')).waitFor();
  assert.doesNotMatch(await (await card(page, 'low')).innerText(), /售后最稳/);

  // A change posts the state.
  await page.evaluate(() => { window.__posts = []; });
  await (await card(page, 'low')).getByRole('button', { name: '首选' }).click();
  const posted = await postsSoFar(page, 'tembra-space:set-state');
  assert.equal(posted.length, 1);
  assert.equal(posted[0].state.offers[0].status, 'pick');
  await page.locator('#f-list').fill('1000');
  await page.getByText('预计真实到手价 ¥850.00（省 ¥150.00）').waitFor();
  await page.getByRole('button', { name: '+ 加入比价清单' }).click();
  await page.getByText('已收录报价2 条').waitFor();
  console.log('screenshot:', await rig.screenshot(page, 'shopping'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the briefing page adds, toggles and deletes an item', async () => {
  const page = await openApp('daily-chief-of-staff');
  await page.locator('#t').fill('x');
  await page.getByRole('button', { name: '添加' }).click();
  const item = page.locator('li .text', { hasText: 'x' });
  await item.click();
  await page.locator('li .text.done').waitFor();
  await page.getByRole('button', { name: '删除' }).click();
  await item.waitFor({ state: 'detached' });
  const last = (await postsSoFar(page, 'tembra-space:set-state')).pop();
  assert.deepEqual(last.state, { items: [] });
  rig.expectClean(page);
  await page.context().close();
});

browserTest('the committee page runs the chat call', async () => {
  const page = await openApp('quant-research-committee', ['/v1/chat/completions']);
  await page.getByRole('button', { name: '召开四阶段投委审议' }).click();
  await page.getByText('请先输入任务内容或点击上方预设').waitFor();
  await page.locator('.chip').first().click();
  await page.getByRole('button', { name: '召开四阶段投委审议' }).click();
  await page.locator('#status', { hasText: '已完成' }).waitFor();
  assert.notEqual(await page.locator('#output').innerText(), '运行结果将显示在这里…');
  await rig.script({ path: '/v1/chat/completions', status: 429, body: { error: { message: 'slow down' } } });
  await page.getByRole('button', { name: '召开四阶段投委审议' }).click();
  await page.locator('#status', { hasText: '执行失败：' }).waitFor();
  assert.match(await page.locator('#status').innerText(), /slow down/);
  rig.expectClean(page);
  await page.context().close();
});

browserTest("an installed app's page cannot use the page session", async () => {
  const page = await openApp('cn-smart-shopper');
  const manifest = JSON.parse((await rig.coreFetch(page, '/api/apps')).text).apps
    .find((a) => a.manifest.id === 'notebook-podcast-studio').manifest;
  manifest.id = 'own-app';
  const html = '<!DOCTYPE html><p id="r">wait</p><script>fetch("/api/state",{headers:{"X-Tamsel":"1"}})' +
    '.then(r=>r.status).catch(()=>"blocked").then(s=>{document.getElementById("r").textContent="done "+s;});</script>';
  const r = await rig.coreFetch(page, '/api/apps/install', { method: 'POST', body: JSON.stringify({ manifest, html }) });
  assert.equal(r.status, 201, r.text);
  await page.goto(rig.base + '/api/apps/own-app/ui');
  await page.locator('#r', { hasText: 'done' }).waitFor();
  assert.notEqual(await page.locator('#r').innerText(), 'done 200');
  await page.context().close();
});
