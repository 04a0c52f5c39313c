// What the Bots page tests share: a rig whose core runs agents in the runsc stand-in's
// sandbox, signed in, with the model's answers scripted at the gateway stand-in; pages in a
// chosen browser language, their timers on Playwright's clock; and the calls that start bots
// and wait for them through the core.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, watchProblems, pauseClockAt } from '../../../testing/pages/rig.mjs';

export const bots = { rig: null };
export function setUp() {
  before(async () => {
    const rig = await Rig.start();
    bots.rig = rig;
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
  after(async () => {
    if (bots.rig) endSandboxes();
    await bots.rig?.stop();
  });
}
// The sandboxes' long commands outlive the core that started them: each one's process group,
// as the runsc stand-in records it, ends with the test.
function endSandboxes() {
  const agents = path.join(bots.rig.dataDir, 'hive/agents');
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
export const browserTest = (name, fn) => test(name, async (t) => {
  if (!bots.rig) return t.skip('no Chromium at /usr/bin/chromium');
  try {
    await fn(t);
  } catch (e) {
    e.message += '\n' + await bots.rig.describePages(name.split(':')[0].replace(/\W+/g, '-'));
    throw e;
  }
});

// The inbox relays answer 404 for what no test scripted; the view takes those as empty.
const quiet = ['/api/hive/briefings', '/api/hive/approvals'];

// A page in the browser language `locale`, its clock paused a second after `at` (ms) when given.
export async function openAt(address, { locale = 'zh-CN', at = null } = {}) {
  const context = await bots.rig.browser.newContext({ viewport: { width: 1400, height: 900 }, locale });
  const page = await context.newPage();
  await watchProblems(context, page, quiet);
  await countAnswers(context);
  if (at !== null) await pauseClockAt(page, at + 1000);
  await page.goto(bots.rig.base + address);
  return page;
}

// The view's calls ("/api/hive/...") count as open until their answer's body has been read;
// the view reads every one. Once none is open, a task of the page's own comes after the
// promises that the last read resolved: by then the page has done all it does with them.
async function countAnswers(context) {
  await context.addInitScript(() => {
    const fetch = window.fetch;
    let open = 0, waiting = [];
    window.fetch = function (input, init) {
      const url = new URL(input instanceof Request ? input.url : String(input), location.href);
      const answer = fetch.call(this, input, init);
      if (!url.pathname.startsWith('/api/hive/')) return answer;
      open++;
      let closed = false;
      const close = () => {
        if (closed) return;
        closed = true;
        if (--open === 0) waiting.splice(0).forEach((done) => done());
      };
      return answer.then((r) => {
        for (const m of ['text', 'json', 'arrayBuffer', 'blob']) {
          const read = r[m].bind(r);
          r[m] = () => read().finally(close);
        }
        return r;
      }, (e) => { close(); throw e; });
    };
    // A message is a task that Playwright's clock does not hold back.
    const task = () => new Promise((done) => {
      const c = new MessageChannel();
      c.port1.onmessage = () => done();
      c.port2.postMessage(null);
    });
    window.__answersHandled = async () => {
      for (;;) {
        if (open > 0) await new Promise((done) => waiting.push(done));
        await task();
        if (open === 0) return;
      }
    };
  });
}
// Waits until the page has handled every answer to the view's calls made so far, and
// whatever calls that handling made in turn.
export async function settled(page) {
  await page.evaluate(() => window.__answersHandled());
}

export const usage = { prompt_tokens: 9, completion_tokens: 1, total_tokens: 10 };
export const shell = (command) => ({ choices: [{ message: { role: 'assistant', content: '', tool_calls: [{ id: 'c-' + command.length + '-' + Math.random().toString(16).slice(2), type: 'function', function: { name: 'shell', arguments: JSON.stringify({ command }) } }] }, finish_reason: 'tool_calls' }], usage });
export const say = (text) => ({ choices: [{ message: { role: 'assistant', content: text }, finish_reason: 'stop' }], usage });
export async function answers(...list) { for (const a of list) await bots.rig.script({ path: '/v1/chat/completions', body: a }); }

export async function core(page, p, body, method) {
  const r = await bots.rig.coreFetch(page, p, body === undefined ? { method: method || 'GET' } : { method: method || 'POST', body: JSON.stringify(body) });
  return { status: r.status, json: (() => { try { return JSON.parse(r.text); } catch { return null; } })(), text: r.text };
}
export async function startBot(page, body) {
  const r = await core(page, '/api/hive/agents', { model_mode: 'auto', wake_minutes: 0, from_market: '', ...body });
  assert.equal(r.status, 202, r.text);
  return r.json;
}
export async function until(page, id, ok, what) {
  for (let i = 0; i < 600; i++) {
    const r = await core(page, '/api/hive/agents/' + id);
    if (ok(r.json)) return r.json;
    await new Promise((res) => setTimeout(res, 100));  // the agent runs in its own process, on real time
  }
  throw new Error('the agent never became ' + what);
}


// A finished bot: one answer, then done.
export async function restingBot() {
  const setup = await openAt('/#/account');
  await answers(say('整理好了：3 个文件夹。'));
  const bot = await startBot(setup, { name: '小助手', task: '整理文件' });
  const done = await until(setup, bot.id, (s) => s.state === 'done', 'done');
  await setup.context().close();
  return done;
}
