// What the signed-in chat page tests share: a rig signed in with one tenant and a balance,
// the gateway stand-in's model list and scripted streams, and the page's input and log.
import { before, after, test } from 'node:test';
import { Rig } from '../../../testing/pages/rig.mjs';

export const chat = { rig: null };
export function setUp() {
  before(async () => {
    const rig = await Rig.start();
    chat.rig = rig;
    if (!rig) return;
    const page = await rig.open('/');
    await rig.signIn(page);
    await page.context().close();
    // One tenant for the whole file, with a balance.
    await rig.script({ path: '/v1/account', body: { tenant: 'acct-chat', balance: { available: 42 } }, count: 100000 });
  });
  after(async () => { await chat.rig?.stop(); });
}
export const browserTest = (name, fn) => test(name, async (t) => (chat.rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

export const TEXT = ['auto', 'chat-strong', 'chat-default', 'deepseek-v4.1', 'deepseek-v4.1-flash', 'qwen3-4b-instruct'];
export const setModels = (ids) => fetch(chat.rig.gatewayURL + '/standin/models', { method: 'POST', body: JSON.stringify({ data: ids.map((id) => ({ id })) }) });
export const sse = (deltas) => deltas.map((d) => 'data: ' + JSON.stringify({ choices: [{ delta: d }] }) + '\n\n').join('') + 'data: [DONE]\n\n';
export const streamOnce = (deltas, extra = {}) => chat.rig.script({ path: '/v1/chat/completions', action: 'stream', body: sse(deltas), content_type: 'text/event-stream', ...extra });
export const requestsTo = async (p) => (await chat.rig.gatewayRequests()).filter((r) => r.path === p);

// A chat page with the web switch off unless asked, so no routing call comes first.
export async function openChat({ web = false, clock = false } = {}) {
  const page = await chat.rig.open('/chat/', { clock, allowFailing: ['/v1/chat/completions', '/v1/images/generations', '/v1/videos'] });
  await page.locator('#input').waitFor();
  if (!web) await page.locator('#web-switch').uncheck();
  return page;
}
export async function say(page, text) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
}
export const lastAnswer = (page) => page.locator('.msg.assistant:not(.streaming)').last();
export const chats = (page) => page.evaluate(() => new Promise((resolve) => {
  const r = indexedDB.open('duvra-chat', 1);
  r.onsuccess = () => { const q = r.result.transaction('chats').objectStore('chats').getAll(); q.onsuccess = () => resolve(q.result); };
}));

// A 2x2 PNG, Base64.
export function tinyPNG() {
  return 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
}
