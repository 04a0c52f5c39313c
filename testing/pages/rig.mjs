// The page-test rig: the built tembramesh-core with a home of its own, the gateway stand-in
// as its platform, and one headless Chromium per test file.
//
//   const rig = await Rig.start();              // null without Chromium: the tests skip
//   const page = await rig.open('/#/account');  // fresh context; console errors and policy
//   ...                                         // violations gathered in page.problems
//   await rig.script({path: '/v1/account', body: '{"billing":true}'});
//   rig.expectClean(page);
//
// Programs come from the environment that ctest sets: CORE_PATH, GATEWAY_STANDIN,
// NVIDIA_SMI_PROGRAM, PEERS_DIR, OUT_DIR for screenshots, TEST_MODEL, TEST_MODEL_MAKER and
// LLAMA_BIN for a local model on llama.cpp's server, SPEECH_LIB (the stand-in),
// SPEECH_REAL_LIB_DIR and SPEECH_MODELS (the real library, the tiny models), DUVRA_ASR,
// DUVRA_TTS and SPEECH_RUNTIME_MARKER for a placed speech kit, and TESTBUILD_CORE_PATH with HUB_STANDIN
// for a core whose model hosts are the hub stand-in.
import { execFileSync } from 'node:child_process';
import { freePort } from '../standin/free_port.mjs';
import { spawnOwned } from './owned_child.mjs';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';

export const CHROMIUM = '/usr/bin/chromium';

export { freePort } from '../standin/free_port.mjs';

// The first line a program prints.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', (l) => resolve(l.trim()));
    child.once('exit', (code) => reject(new Error(`exited with ${code} before its first line`)));
  });
}

// The inode of the socket listening on 127.0.0.1:`port`, from the kernel's table.
function listenerInode(port) {
  const local = '0100007F:' + port.toString(16).toUpperCase().padStart(4, '0');
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f[1] === local && f[3] === '0A') return f[9];
  }
  return null;
}

function holdsSocket(pid, inode) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`; } catch { return false; }
    });
  } catch { return false; }
}

// A free port is free only when it is asked: another test file's core can take it first,
// and then answers the readiness check, while this one sees its own client running there and
// leaves. So the answer counts only when `child` holds the listening socket.
class PortTaken extends Error {}
async function waitHealthy(base, child) {
  let exited = null;
  child.once('exit', (code) => (exited = code));
  const port = Number(new URL(base).port);
  for (;;) {
    if (exited !== null) {
      if (listenerInode(port)) throw new PortTaken(`port ${port} is another program's`);
      throw new Error(`tembramesh-core exited with ${exited}`);
    }
    try {
      const r = await fetch(base + '/healthz');
      if (r.ok) {
        const inode = listenerInode(port);
        if (inode && holdsSocket(child.pid, inode)) return;
        if (inode) throw new PortTaken(`port ${port} is another program's`);
      }
    } catch (e) {
      if (e instanceof PortTaken) throw e;
    }
    await new Promise((r) => setTimeout(r, 50));  // polling the readiness check itself
  }
}

// Headless Chromium through playwright-core; `extraArgs`: more Chromium switches.
// A folder of the test's own under the system's temporary folder, for files a browser
// needs before any rig exists; removed when the test's process ends, whichever way.
export function scratchDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export async function launchBrowser(extraArgs = []) {
  const require = createRequire(path.join(process.env.PEERS_DIR, 'node_modules', 'x.js'));
  const { chromium } = require('playwright-core');
  // The browser's own temporary folders and the sound library's runtime folder go in a
  // scratch folder: a browser that is killed leaves them behind.
  const tmp = scratchDir('browser-');
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
    env: { ...process.env, TMPDIR: tmp, XDG_RUNTIME_DIR: tmp },
  });  // Playwright gives the browser a fresh --user-data-dir of its own.
}

// Gathers the page's console errors, uncaught errors and content-policy violations in
// page.problems. `allowFailing`: addresses whose failed answers are expected.
export async function watchProblems(context, page, allowFailing = []) {
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // The browser logs every failed answer; those a test provokes on purpose are no fault.
    const url = m.location().url || '';
    if (m.text().startsWith('Failed to load resource') && allowFailing.some((p) => url.includes(p))) return;
    page.problems.push('console: ' + m.text() + (url ? ' (' + url + ')' : ''));
  });
  page.on('pageerror', (e) => page.problems.push('error: ' + e.message));
  await page.exposeFunction('__policyViolation', (v) => page.problems.push('policy: ' + v));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation',
      (e) => window.__policyViolation(e.violatedDirective + ' ' + e.blockedURI));
  });
}

export class Rig {
  // Null when Chromium is missing, so the tests of the file skip with a message.
  // `browserArgs`: more Chromium switches (a fake microphone, say).
  static async start(options = {}) {
    const rig = new Rig();
    if (!fs.existsSync(CHROMIUM)) return null;
    try {
      await rig.#start(options);
    } catch (e) {
      await rig.stop();
      throw e;
    }
    return rig;
  }

  async #start(options) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'page-rig-'));
    this.out = process.env.OUT_DIR || this.home;
    fs.mkdirSync(this.out, { recursive: true });
    this.gateway = spawnOwned(process.env.GATEWAY_STANDIN, [], { stdio: ['ignore', 'pipe', 'inherit'] });
    this.gatewayURL = 'http://127.0.0.1:' + (await firstLine(this.gateway));
    await this.startCore(options);
    this.browser = await launchBrowser(options.browserArgs);
  }

  // (Re)starts the core on the same home. `machine`: the GPUs that the nvidia-smi stand-in
  // reports (its JSON machine file), none when absent; `programs`: more shell scripts on
  // the core's PATH by name; `core`: another build of the core; `desktop`: in desktop mode,
  // its link to the desktop program on a pipe that stays open (the lines it writes are
  // gathered in `desktopLines`).
  async startCore(options = {}) {
    for (let tries = 1; ; tries++) {
      try {
        return await this.#startCoreOnce(options);
      } catch (e) {
        if (!(e instanceof PortTaken) || tries === 5) throw e;
        if (this.core.exitCode === null) this.core.kill('SIGKILL');
        await this.coreExit;
      }
    }
  }

  async #startCoreOnce({ machine = null, programs = {}, env = {}, core = process.env.CORE_PATH, desktop = false } = {}) {
    const port = await freePort();
    this.base = 'http://127.0.0.1:' + port;
    const bin = fs.mkdtempSync(path.join(this.home, 'bin-'));
    const childEnv = { ...process.env };
    delete childEnv.NVIDIA_SMI_STANDIN;
    if (machine) {
      fs.copyFileSync(process.env.NVIDIA_SMI_PROGRAM, path.join(bin, 'nvidia-smi'));
      fs.chmodSync(path.join(bin, 'nvidia-smi'), 0o755);
      fs.writeFileSync(path.join(bin, 'machine.json'), JSON.stringify(machine));
      childEnv.NVIDIA_SMI_STANDIN = path.join(bin, 'machine.json');
    }
    for (const [name, script] of Object.entries(programs)) fs.writeFileSync(path.join(bin, name), script, { mode: 0o755 });
    this.core = spawnOwned(core,
      [desktop ? '-desktop' : '-no-browser', '-listen', '127.0.0.1:' + port, '-gateway', this.gatewayURL], {
        stdio: [desktop ? 'pipe' : 'ignore', desktop ? 'pipe' : 'ignore', 'inherit'],
        env: {
          ...childEnv, PATH: bin + ':' + process.env.PATH, HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, 'config'),
          TEMBRA_PAGE_PORT: String(await freePort()), TEMBRA_NO_HEARTBEAT: '1',
          TEMBRA_TELEMETRY_URL: this.gatewayURL + '/telemetry/error', TEMBRA_CHAT_SEARCH_URL: this.gatewayURL,
          // llama.cpp's threads wait passively, so a busy machine does not slow them a hundredfold.
          OMP_WAIT_POLICY: 'passive', ...env,
        },
      });
    this.desktopLines = [];
    if (desktop) {
      let rest = '';
      this.core.stdout.on('data', (b) => {
        const lines = (rest + b.toString()).split('\n');
        rest = lines.pop();
        this.desktopLines.push(...lines);
      });
    }
    this.coreExit = new Promise((resolve) => this.core.once('exit', (code) => resolve(code)));
    await waitHealthy(this.base, this.core);
  }

  get dataDir() { return path.join(this.home, 'config', 'Tembra'); }

  // Places the tiny test model and llama.cpp's server in the core's data folder, the way a
  // person places a GGUF file; the model is listed as `name`. `engine` false leaves the
  // engine out; `pooling` declares a pooling type, which makes it an embedding model.
  placeLocalModel(name = 'tiny-llama', { engine = true, pooling = 0 } = {}) {
    const data = this.dataDir;
    fs.mkdirSync(path.join(data, 'models'), { recursive: true });
    const file = path.join(data, 'models', name + '.gguf');
    if (pooling) execFileSync(process.env.TEST_MODEL_MAKER, ['-pooling', String(pooling), file]);
    else fs.copyFileSync(process.env.TEST_MODEL, file);
    if (!engine) return;
    fs.mkdirSync(path.join(data, 'llama', 'cpu'), { recursive: true });
    const server = path.join(data, 'llama', 'cpu', 'llama-server');
    if (!fs.existsSync(server)) fs.symlinkSync(path.join(process.env.LLAMA_BIN, 'llama-server'), server);
  }

  // Places the speech kit as its install leaves it: the built speech servers beside the
  // stand-in speech library and model folders with the files the servers read, or with
  // `real`, beside the real speech library and its onnxruntime, with the tiny speech models.
  placeSpeechKit({ real = false } = {}) {
    const speech = path.join(this.dataDir, 'speech');
    const lib = path.join(speech, 'runtime', 'lib');
    fs.mkdirSync(lib, { recursive: true });
    fs.writeFileSync(path.join(speech, 'runtime', '.unpacked-' + (process.env.SPEECH_RUNTIME_MARKER || '')), '');
    if (real) {
      for (const f of ['libsherpa-onnx-c-api.so', 'libonnxruntime.so']) fs.copyFileSync(path.join(process.env.SPEECH_REAL_LIB_DIR, f), path.join(lib, f));
    } else {
      fs.copyFileSync(process.env.SPEECH_LIB, path.join(lib, 'libsherpa-onnx-c-api.so'));
    }
    for (const [name, from] of [['duvra-asr', process.env.DUVRA_ASR], ['duvra-tts', process.env.DUVRA_TTS]]) {
      fs.copyFileSync(from, path.join(lib, name));
      fs.chmodSync(path.join(lib, name), 0o755);
    }
    const asr = 'asr/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25', tts = 'tts/kokoro-int8-multi-lang-v1_1';
    if (real) {
      fs.cpSync(path.join(process.env.SPEECH_MODELS, 'qwen3-asr'), path.join(speech, asr), { recursive: true });
      fs.cpSync(path.join(process.env.SPEECH_MODELS, 'kokoro'), path.join(speech, tts), { recursive: true });
      return;
    }
    const models = {
      [asr]: ['conv_frontend.onnx', 'encoder.int8.onnx', 'decoder.int8.onnx',
        'tokenizer/vocab.json', 'tokenizer/merges.txt', 'tokenizer/tokenizer_config.json'],
      [tts]: ['model.onnx', 'voices.bin', 'tokens.txt', 'lexicon-zh.txt', 'lexicon-us-en.txt',
        'espeak-ng-data/phontab', 'espeak-ng-data/phonindex', 'espeak-ng-data/phondata', 'espeak-ng-data/intonations', 'dict/jieba.dict.utf8'],
    };
    for (const [dir, files] of Object.entries(models)) {
      for (const f of files) {
        fs.mkdirSync(path.dirname(path.join(speech, dir, f)), { recursive: true });
        fs.writeFileSync(path.join(speech, dir, f), '');
      }
    }
  }

  // Stops the core (SIGTERM) and waits for it.
  async stopCore() {
    if (this.core.exitCode === null) this.core.kill('SIGTERM');
    return this.coreExit;
  }

  // A page at `address` in a fresh context, with the clock under the test's hand when
  // `clock` is set (installed before the page's scripts run).
  // `allowFailing`: addresses whose failed answers the test expects.
  async open(address = '/', { clock = false, viewport = { width: 1280, height: 860 }, allowFailing = [] } = {}) {
    const context = await this.browser.newContext({ viewport, locale: 'zh-CN' });
    const page = await context.newPage();
    await watchProblems(context, page, allowFailing);
    if (clock) await pausedClock(page);
    await page.goto(this.base + address);
    return page;
  }

  expectClean(page) {
    assert.deepEqual(page.problems, [], 'console errors or content-policy violations');
  }

  // What every open page shows, for a failed test's message: its address, the toasts in
  // view, the problems it logged and a screenshot of it.
  async describePages(label) {
    const lines = [];
    let n = 0;
    for (const context of this.browser?.contexts() ?? []) {
      for (const page of context.pages()) {
        n++;
        try {
          const toasts = await page.locator('.toast').allInnerTexts();
          const shot = await this.screenshot(page, `${label}-failed-${n}`);
          lines.push(`page ${n} at ${page.url()}: toasts ${JSON.stringify(toasts)}, problems ${JSON.stringify(page.problems ?? [])}, ${shot}`);
        } catch (e) {
          lines.push(`page ${n} at ${page.url()}: not readable (${e.message})`);
        }
      }
    }
    return lines.join('\n');
  }

  async screenshot(page, name) {
    const file = path.join(this.out, name + '.png');
    await page.screenshot({ path: file, fullPage: true });
    return file;
  }

  // The core as the page sees it (the session cookie and the guard's header included).
  async coreFetch(page, p, init = {}) {
    return page.evaluate(async ([p, init]) => {
      const r = await fetch(p, { ...init, headers: { 'X-Tamsel': '1', 'Content-Type': 'application/json', ...(init.headers || {}) } });
      return { status: r.status, text: await r.text(), type: r.headers.get('content-type') };
    }, [p, init]);
  }

  // Signs the core in with a trial account and saves the consent (sharing off), through the
  // page's session.
  async signIn(page) {
    for (const [p, body] of [['/api/trial', {}], ['/api/consent', {
      share: false, idle_only: true, idle_minutes: 5, share_vram_gib: 0, max_disk_gib: 20,
      share_search: false, share_cpu: false, cpu_threads: 0,
    }]]) {
      const r = await this.coreFetch(page, p, { method: 'POST', body: JSON.stringify(body) });
      assert.equal(r.status, 200, p + ': ' + r.text);
    }
  }

  // The stand-in's next answer(s) for a path: {path, status, body (text or object), count}.
  async script(s) {
    const body = typeof s.body === 'string' || s.body === undefined ? s.body : JSON.stringify(s.body);
    const r = await fetch(this.gatewayURL + '/standin/script', {
      method: 'POST', body: JSON.stringify({ ...s, body, content_type: s.content_type || 'application/json' }),
    });
    assert.equal(r.status, 200);
  }

  async gatewayRequests() {
    return (await (await fetch(this.gatewayURL + '/standin/requests')).json()).requests;
  }

  async stop() {
    await this.browser?.close();
    for (const c of [this.core, this.gateway]) if (c && c.exitCode === null) c.kill('SIGTERM');
    if (this.coreExit) await this.coreExit;
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// The page's clock, installed and paused: its time moves only when the test moves it, so a
// loaded machine's real seconds never reach a countdown or a time-out under test.
export async function pausedClock(page) {
  await pauseClockAt(page, Date.now() + 1000);
}

// Installs the page's clock and pauses it at `at` (ms), before the page is loaded. The
// installed clock runs in real time until the pause, and a pause in its past is refused, so
// it starts an hour early: a loaded machine can take seconds between the two calls. Nothing
// runs in the blank page meanwhile, so the jump fires no timer.
export async function pauseClockAt(page, at) {
  await page.clock.install({ time: at - 3_600_000 });
  await page.clock.pauseAt(at);
}
