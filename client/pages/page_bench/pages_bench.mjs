// How soon the pages are usable in Chromium, on the page-test rig (the built core, the
// gateway stand-in, Debian's Chromium through the pinned playwright-core), beside nginx
// serving one static file of the same bytes.
//
//   welcome: "/" signed out, until the sign-in choices are in the page;
//   chat:    "/chat/" signed in, until its input box can be typed in;
//   each first in a fresh browser context (empty cache), then loaded again in the same
//   context (cached); the bytes of script and style each page loaded beside them, and
//   those that the cached load had sent again.
//
// The time is the page's own clock (performance.now(), from the start of the navigation)
// when a mutation observer first sees the condition hold, so no round trip of the test's
// driver is counted. The page says it on its console, which the driver only listens to:
// waiting with waitForFunction would have the driver place its own script of some 150 KB
// in the page while it starts, tens of milliseconds of work that no person's browser does. The baseline is a file of as many bytes as the page's document,
// scripts and styles together, served by nginx, timed to its load event. The sides take
// turns over seven rounds; each figure is the median with the lowest and highest.
//
//   ninja -C build-bench pages_bench   (builds the core and the stand-in, then runs this)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Rig, freePort } from '../../../testing/pages/rig.mjs';

const ROUNDS = 7;

function figure(v) {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { median: m, lo: s[0], hi: s[s.length - 1] };
}
const load1 = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

// Logs READY and performance.now() the first time `check` holds; `check` is the source of
// a function run on every change of the document.
const READY = 'pages-bench-ready ';
function readyWhen(check) {
  return `(() => {
    const check = ${check};
    const look = () => {
      if (window.__ready !== undefined) return;
      try {
        if (check()) {
          window.__ready = performance.now();
          console.debug(${JSON.stringify(READY)} + window.__ready);
        }
      } catch {}
    };
    new MutationObserver(look).observe(document, { childList: true, subtree: true, attributes: true });
    document.addEventListener('DOMContentLoaded', look);
  })();`;
}
const WELCOME = `() => [...document.querySelectorAll('button')].some((b) => b.textContent.includes('用邮箱继续'))
  && [...document.querySelectorAll('button')].some((b) => b.textContent.includes('先试用'))`;
const CHAT = `() => { const i = document.querySelector('#input');
  return i && !i.disabled && !i.readOnly && i.offsetParent !== null; }`;

// Script and style bytes as decoded and as sent, and the document's, of one load.
function watchBytes(page) {
  const seen = { script: 0, style: 0, document: 0, sent: 0, files: 0 };
  const pending = [];
  page.on('response', (r) => {
    const type = r.request().resourceType();
    const kind = type === 'script' ? 'script' : type === 'stylesheet' ? 'style' : type === 'document' ? 'document' : null;
    if (!kind) return;
    pending.push((async () => {
      // Each awaited value is read before it is added: `seen.x += await ...` would add to
      // the value from before the wait and lose the answers that came in meanwhile.
      try {
        const n = (await r.body()).length;
        seen[kind] += n;
        if (kind === 'document') return;
        seen.files++;
        // A copy from the browser's cache reports minus its header's size: nothing sent.
        const sent = (await r.request().sizes()).responseBodySize;
        seen.sent += Math.max(0, sent);
      } catch {}
    })());
  });
  // A copy: the answers of later loads of the page go on adding to `seen`.
  return async () => { await Promise.all(pending); return { ...seen }; };
}

// One page: a fresh context, the first load, then the same address again.
async function measurePage(rig, address, check) {
  const context = await rig.browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'zh-CN' });
  await context.addInitScript(readyWhen(check));
  const page = await context.newPage();
  const bytes = watchBytes(page);
  const once = async () => {
    const ready = page.waitForEvent('console', { predicate: (m) => m.text().startsWith(READY), timeout: 30_000 });
    await page.goto(rig.base + address, { waitUntil: 'commit' });
    return Number((await ready).text().slice(READY.length));
  };
  const first = await once();
  const got = await bytes();
  const cached = await once();
  const again = await bytes();
  await context.close();
  return { first, cached, bytes: got, cachedSent: again.sent - got.sent };
}

async function startNginx(dir, port) {
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  types { text/html html; }
  client_body_temp_path ${dir}/tmp; proxy_temp_path ${dir}/tmp; fastcgi_temp_path ${dir}/tmp;
  uwsgi_temp_path ${dir}/tmp; scgi_temp_path ${dir}/tmp;
  server { listen 127.0.0.1:${port}; root ${dir}/www; }
}`);
  fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
  const nginx = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf')], {
    stdio: 'ignore', env: { ...process.env, PATH: process.env.PATH + ':/usr/sbin:/sbin' },
  });
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/`)).status) return nginx;
    } catch {}
    await new Promise((r) => setTimeout(r, 20));
  }
  nginx.kill();
  throw new Error('nginx did not start: ' + fs.readFileSync(path.join(dir, 'error.log'), 'utf8'));
}

// A static page of `n` bytes: markup that a browser reads as text, so nothing runs.
function staticPage(n) {
  const head = '<!doctype html><meta charset="utf-8"><title>static</title><pre>';
  let body = '';
  const line = 'the same bytes as the page, its scripts and its styles, served as one file\n';
  while (head.length + body.length < n) body += line;
  return head + body.slice(0, Math.max(0, n - head.length));
}

async function measureStatic(rig, url) {
  const context = await rig.browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const once = async () => {
    await page.goto(url, { waitUntil: 'load' });
    return page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
  };
  const first = await once();
  const cached = await once();
  await context.close();
  return { first, cached };
}

async function main() {
  // The run's own temporary folder and TMPDIR, as the other benchmarks have: the cores'
  // homes and what the browser leaves (it is killed at once on Ctrl+C) land in it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-bench-'));
  process.env.TMPDIR = dir;
  let rig, nginx, signedIn, ended;
  // Ctrl+C ends the run as its end does: nginx, the cores, the browser and the folder go.
  const end = () => (ended ||= (async () => {
    nginx?.kill();
    await signedIn?.stop();
    await rig?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  })());
  const interrupted = () => end().finally(() => process.exit(130));
  process.once('SIGINT', interrupted);
  process.once('SIGTERM', interrupted);
  rig = await Rig.start();
  if (!rig) {
    console.log('pages_bench: no Chromium at /usr/bin/chromium');
    await end();
    return;
  }
  try {
    // The welcome view needs a signed-out core and the chat page a signed-in one: two cores,
    // each on a home of its own, one browser.
    const values = {};
    const add = (k, v) => (values[k] ||= []).push(v);
    const loads = [];

    // Signed out first: one probe load gives the bytes for the static file.
    const probeWelcome = await measurePage(rig, '/', WELCOME);
    // A second core on its own home, signed in, for the chat page.
    signedIn = await Rig.start();
    const p = await signedIn.open('/');
    await signedIn.signIn(p);
    await p.context().close();
    const probeChat = await measurePage(signedIn, '/chat/', CHAT);

    const total = (b) => b.script + b.style + b.document;
    fs.mkdirSync(path.join(dir, 'www'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'www', 'welcome.html'), staticPage(total(probeWelcome.bytes)));
    fs.writeFileSync(path.join(dir, 'www', 'chat.html'), staticPage(total(probeChat.bytes)));
    const port = await freePort();
    nginx = await startNginx(dir, port);
    const nginxBase = `http://127.0.0.1:${port}`;

    const sides = [
      ['welcome', async () => measurePage(rig, '/', WELCOME)],
      ['nginx_welcome', async () => measureStatic(rig, nginxBase + '/welcome.html')],
      ['chat', async () => measurePage(signedIn, '/chat/', CHAT)],
      ['nginx_chat', async () => measureStatic(rig, nginxBase + '/chat.html')],
    ];
    for (let r = 0; r < ROUNDS; r++) {
      loads.push(load1());
      for (let i = 0; i < sides.length; i++) {
        const [name, run] = sides[(i + r) % sides.length];
        const got = await run();
        add(name + '_first_ms', got.first);
        add(name + '_cached_ms', got.cached);
      }
    }
    const fmt = (f) => `${f.median.toFixed(1)} (${f.lo.toFixed(1)}..${f.hi.toFixed(1)})`;
    console.log(`pages_bench: ${ROUNDS} rounds, load average ${fmt(figure(loads))}`);
    console.log('figure                      median (lowest..highest) ms');
    for (const [k, v] of Object.entries(values)) console.log(k.padEnd(28) + fmt(figure(v)));
    for (const [name, b] of [['welcome', probeWelcome.bytes], ['chat', probeChat.bytes]]) {
      console.log(`${name} bytes: script ${b.script}, style ${b.style}, document ${b.document} (decoded); ` +
        `${b.sent} sent for ${b.files} script and style files`);
    }
    for (const [name, p] of [['welcome', probeWelcome], ['chat', probeChat]]) {
      console.log(`${name} cached load: ${p.cachedSent} bytes of script and style sent again`);
    }
  } finally {
    await end();
  }
}

await main();
