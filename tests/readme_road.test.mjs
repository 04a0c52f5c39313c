// The README's code blocks pasted into bash as a person pastes them into a terminal, on
// the programs of this build tree: every block this suite can run is run here, and the
// others are listed with the reason (the first test holds the two lists).
//
// "A small network on one machine", block by block into one bash: the same shell
// throughout, its programs in the background, and the next block only once the log line
// the README says to wait for has come. Two things differ from a hand run, so that the
// test may run beside others: the folder (/tmp/tembra-net) is a fresh one and the fixed
// ports are free ones, which the operator commands are told with -controller.
//
// Environment (from ctest): BUILD_DIR, the build tree the README calls build/; README;
// NET_RECORDER, the preloaded recorder of lookups and connections (testing/net_recorder).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { freePort, nodePortWithFreeEngine } from '../testing/standin/free_port.mjs';
import os from 'node:os';
import path from 'node:path';

// Every indented code block of the README, with the heading of the section it stands in
// (a sub-section is a section of its own) and its common indentation removed.
export function readmeBlocks(markdown) {
  const lines = markdown.split('\n');
  const blocks = [];
  let section = '';
  let block = null;
  let text = 0;  // the indentation of the prose around the block
  const close = () => {
    if (!block) return;
    while (block.lines.at(-1) === '') block.lines.pop();
    blocks.push({ section, line: block.line, text: block.lines.map((l) => l.slice(block.indent)).join('\n') });
    block = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (l.startsWith('#')) {
      close();
      section = l.replace(/^#+ /, '');
      text = 0;
      continue;
    }
    const indent = l.length - l.trimStart().length;
    if (l.trim() === '') {
      if (block) block.lines.push('');
      continue;
    }
    if (block && indent >= block.indent) {
      block.lines.push(l);
      continue;
    }
    close();
    if (indent >= text + 4 && i > 0 && lines[i - 1].trim() === '') {
      block = { lines: [l], indent, line: i + 1 };
    } else {
      text = /^\d+\. /.test(l.trimStart()) ? indent + l.trimStart().indexOf(' ') + 1 : indent;
    }
  }
  close();
  return blocks;
}

// The code blocks of one section up to its first sub-heading: a sub-section (a split
// across machines, say) is not part of the road.
export function codeBlocks(markdown, heading) {
  const blocks = readmeBlocks(markdown).filter((b) => b.section === heading).map((b) => b.text);
  assert.ok(markdown.split('\n').includes('## ' + heading), 'no section ' + heading);
  return blocks;
}

// What the tests below run of the README, and what they cannot, with the reason: a new
// code block fails 'every code block of the README is run here or listed' until it is
// one or the other. A row names a section, and the start of a block's first line when
// the section holds others.
const ran = [
  { section: 'Commands', first: 'TEMBRA_NO_HEARTBEAT=1 ' },
  { section: 'Local models and the local API' },
  { section: 'A small network on one machine' },
  { section: 'Speech servers' },
  { section: 'Checking a described engine: `garnock conformance`' },
];
const notRun = [
  { section: 'Commands', first: 'make run', why: 'it builds this tree and runs the whole suite, of which this test is a part' },
  { section: 'Commands', first: 'CC=clang-16', why: 'a clang fuzz tree of its own and ten-minute fuzz runs' },
  { section: 'Commands', first: 'ninja -C build-fuzz url_fuzz', why: 'the fuzz tree, and <hash> is a crash file a fuzz run made' },
  { section: 'A model split over several machines', why: 'three machines; `ctest -R SplitNetns` runs it on three network namespaces' },
  { section: 'Speech kit', first: 'POST /api/speech/install', why: 'a page route and its bodies, which the page calls with its session' },
  { section: 'Updates of a headless client', first: '<base>/releases/', why: 'a folder layout, not a command' },
  { section: 'Updates of a headless client', first: '[Unit]', why: 'a systemd unit file, which needs a systemd user instance' },
  { section: 'Comparing scaling policies offline', first: '[{"name": "office"', why: 'a policy file, not a command' },
  { section: 'Lending an upstream chat API: `garnock api-share`', why: 'a paid upstream API and the platform gateway; [...] marks optional flags' },
  { section: 'Picture and video engines', first: 'ln -s /usr/bin/ffmpeg <folder>/ffmpeg', why: '<folder> is a stable-diffusion.cpp build, which no build here makes' },
  { section: 'Benchmarks', why: 'a Release tree of its own (build-bench) and runs of minutes, which measure rather than check' },
  { section: 'Layout', why: 'the source folders, not a command' },
];
const covers = (row, b) => row.section === b.section && (!row.first || b.text.startsWith(row.first));

test('every code block of the README is run here or listed', () => {
  const blocks = readmeBlocks(fs.readFileSync(process.env.README, 'utf8'));
  const loose = blocks.filter((b) => !ran.some((r) => covers(r, b)) && !notRun.some((r) => covers(r, b)));
  assert.deepEqual(loose.map((b) => `line ${b.line} (${b.section}): ${b.text.split('\n')[0]}`), [],
    'run these blocks in a test here, or list them in notRun with the reason');
  for (const row of [...ran, ...notRun]) {
    assert.ok(blocks.some((b) => covers(row, b)), 'no block is left for ' + JSON.stringify(row));
  }
});

// One bash, fed like a terminal; what it prints is kept for the waits and the checks.
class Terminal {
  constructor(cwd, env) {
    this.out = '';
    this.sh = spawn('bash', ['--noprofile', '--norc'], { cwd, env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    const keep = (b) => {
      this.out += b.toString();
      this.waiters = this.waiters.filter((w) => !w());
    };
    this.waiters = [];
    this.sh.stdout.on('data', keep);
    this.sh.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.sh.once('exit', resolve));
  }

  // Resolves once `pattern` is in the output after `from`. A line that has not come in two
  // minutes (the whole road takes seconds) fails the test with what bash printed, so the
  // programs are stopped rather than left running when ctest ends a test that waits on.
  waitFor(pattern, from = 0) {
    return new Promise((resolve, reject) => {
      let timer;
      const found = () => {
        const at = this.out.indexOf(pattern, from);
        if (at === -1) return false;
        clearTimeout(timer);
        resolve(at);
        return true;
      };
      if (found()) return;
      this.waiters.push(found);
      timer = setTimeout(() => reject(new Error(`no ${JSON.stringify(pattern)} in two minutes:\n${this.out}`)), 120_000);
      this.exited.then(() => reject(new Error(`bash ended before ${JSON.stringify(pattern)}:\n${this.out}`)));
    });
  }

  // Pastes a block and waits for its prompt to come back; returns what it printed.
  async paste(block, n) {
    const from = this.out.length;
    const done = `__block ${n} done__`;
    this.sh.stdin.write(block + `\necho "${done}"\n`);
    const at = await this.waitFor(done, from);
    return this.out.slice(from, at);
  }

  // Bash ends at once; the programs it started end in their own time, writing their
  // settings on the way out, so this resolves only once the whole group is gone and the
  // caller may remove the folder.
  async stop() {
    this.sh.stdin.end('kill %1 %2 2>/dev/null; wait\n');
    try { process.kill(-this.sh.pid, 'SIGTERM'); } catch {}
    await this.exited;
    for (let i = 0; i < 600; i++) {
      try { process.kill(-this.sh.pid, 0); } catch { return; }
      await new Promise((r) => setTimeout(r, 50));
    }
    try { process.kill(-this.sh.pid, 'SIGKILL'); } catch {}
  }
}

// Pastes a block line by line up to each program it starts in the background ("... &"),
// and goes on only once `ready` (given that line) says the program is up, as a person
// waits for it; returns what bash printed.
async function pasteWaiting(term, block, ready) {
  const lines = block.split('\n');
  let printed = '';
  let from = 0;
  for (let i = 0; i < lines.length; i++) {
    if (!/&\s*(#.*)?$/.test(lines[i]) && i < lines.length - 1) continue;
    printed += await term.paste(lines.slice(from, i + 1).join('\n'), `${from}-${i}`);
    if (/&\s*(#.*)?$/.test(lines[i])) await ready(lines[i]);
    from = i + 1;
  }
  return printed;
}

// Polls `check` every 100 ms for two minutes at most.
async function until(what, check) {
  for (let i = 0; !(await check()); i++) {
    assert.ok(i < 1200, 'not in two minutes: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const answers = (url) => fetch(url).then((r) => r.ok, () => false);

test('the small network on one machine, as the README writes it, ends with the charge', { timeout: 600_000 }, async () => {
  const readme = fs.readFileSync(process.env.README, 'utf8');
  const blocks = codeBlocks(readme, 'A small network on one machine');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-road-'));
  fs.symlinkSync(process.env.BUILD_DIR, path.join(work, 'build'));
  const controller = await nodePortWithFreeEngine(), node = await nodePortWithFreeEngine();
  const here = (b) => b.replaceAll('/tmp/tembra-net', path.join(work, 'net'))
    .replaceAll('18000', String(controller)).replaceAll('18101', String(node))
    // The operator commands' own default is the README's port; they are pointed at the free one.
    .replaceAll('-join-token OPTOKEN', `-controller https://127.0.0.1:${controller} -join-token OPTOKEN`);
  const term = new Terminal(work, { ...process.env, OMP_WAIT_POLICY: 'passive' });
  // What the README says comes before the next step can go on.
  const waits = [['controller -catalog', 'controller listening'], ['serve -controller', 'model benchmark model=tiny']];
  const printed = [];
  let prices;
  try {
    for (const [n, b] of blocks.entries()) {
      const from = term.out.length;
      printed.push(await term.paste(here(b), n));
      for (const [command, line] of waits) if (b.includes(command)) await term.waitFor(line, from);
    }
    prices = JSON.parse(fs.readFileSync(path.join(work, 'net', 'prices.json'), 'utf8'));
  } finally {
    await term.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  // The last block: the credit, the gateway's post, and the account as it is after.
  const last = printed.at(-1);
  const balances = [...last.matchAll(/alice: balance (\d+\.\d\d)/g)].map((m) => Number(m[1]));
  assert.deepEqual(balances.length, 2, 'the balance before and after:\n' + term.out);
  const charge = /usage\s+-(\d+\.\d{4}) tiny (\d+) in, (\d+) out tokens/.exec(last);
  assert.ok(charge, 'the charge is in alice\'s journal:\n' + last);
  const [, credits, input, output] = charge.map(Number);
  const price = prices.models.tiny;
  assert.ok(input > 0 && output > 0, 'the chat\'s own token counts were posted');
  assert.equal(credits.toFixed(4), ((input * price.in_per_m + output * price.out_per_m) / 1e6).toFixed(4));
  assert.deepEqual(balances, [100, Number((100 - credits).toFixed(2))]);
});

// The README's "Local models and the local API", pasted as written into one bash: a data
// folder in a home of the test's own (where `~/.config/Tembra` then lies), the tiny model,
// the client started in the background, and the calls of each dialect. The fixed page
// port is a free one, which the client is told through TEMBRA_PAGE_PORT; the next line is
// pasted once the client's log has its start line with the page, as a person waits for
// the client to say where its page is.
test('the local API, as the README writes it, answers in every dialect', { timeout: 600_000 }, async () => {
  const readme = fs.readFileSync(process.env.README, 'utf8');
  const blocks = codeBlocks(readme, 'Local models and the local API');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-local-'));
  fs.symlinkSync(process.env.BUILD_DIR, path.join(work, 'build'));
  fs.mkdirSync(path.join(work, 'home'));
  const port = await freePort();
  const here = (b) => b.replaceAll('18650', String(port));
  const term = new Terminal(work, {
    ...process.env, HOME: path.join(work, 'home'), XDG_CONFIG_HOME: '', TEMBRA_PAGE_PORT: String(port),
    TEMBRA_NO_HEARTBEAT: '1', TEMBRA_TELEMETRY: 'off', TEMBRA_LAN_BEACON_ADDR: '127.0.0.1', OMP_WAIT_POLICY: 'passive',
  });
  const printed = [];
  // Started from a terminal the client prints its start line; here it is in the log the
  // README names.
  const log = path.join(work, 'home', '.config', 'Tembra', 'client.log');
  const started = () => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(' page=http://127.0.0.1:' + port + '/ ');
  try {
    for (const b of blocks) printed.push(await pasteWaiting(term, here(b), () => until('the start line in ' + log, started)));
  } finally {
    await term.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  const all = printed.join('\n');
  assert.match(all, /本机接口：开/, 'local on:\n' + all);
  assert.match(all, /"id":"tiny-llama"/, 'the model list names the model:\n' + all);
  assert.match(all, /"object":"chat\.completion"/, 'an OpenAI answer:\n' + all);
  assert.match(all, /data: \[DONE\]/, 'an OpenAI stream:\n' + all);
  assert.match(all, /"done":true/, 'an Ollama answer:\n' + all);
  assert.match(all, /"type":"message"/, 'an Anthropic answer:\n' + all);
  assert.match(all, /event: message_stop/, 'an Anthropic stream:\n' + all);
});


// The client with nothing leaving the computer, started as the README writes it, under a
// recorder of every name looked up and every address connected or sent to by the
// programs of that bash (testing/net_recorder). Its gateway on this computer is a port
// the test listens on, so the site ranking's first pass is seen to have come; up to then
// the client has done all it does at start. The README's port 9 and page port are free
// ones, and the environment is a person's: none of the suite's own switches.
test('with its gateway on this computer, the client looks up no name and connects only to 127.0.0.1', { timeout: 300_000 }, async () => {
  const readme = fs.readFileSync(process.env.README, 'utf8');
  const block = readmeBlocks(readme).find((b) => b.section === 'Commands' && b.text.startsWith('TEMBRA_NO_HEARTBEAT=1 '));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-offline-'));
  fs.symlinkSync(process.env.BUILD_DIR, path.join(work, 'build'));
  fs.mkdirSync(path.join(work, 'home'));
  const asked = [];
  const gateway = http.createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(503).end();
  });
  await new Promise((r) => gateway.listen(0, '127.0.0.1', r));
  const gatewayPort = gateway.address().port;
  const page = await freePort();
  const record = path.join(work, 'net.txt');
  const env = { ...process.env, HOME: path.join(work, 'home'), XDG_CONFIG_HOME: '', TEMBRA_PAGE_PORT: String(page),
    LD_PRELOAD: process.env.NET_RECORDER, NET_RECORDER_OUT: record, OMP_WAIT_POLICY: 'passive' };
  for (const k of ['TEMBRA_NO_HEARTBEAT', 'TEMBRA_TELEMETRY', 'TEMBRA_TELEMETRY_URL', 'TEMBRA_LAN_BEACON_ADDR']) delete env[k];
  const term = new Terminal(work, env);
  try {
    await pasteWaiting(term, block.text.replaceAll('127.0.0.1:9 ', `127.0.0.1:${gatewayPort} `), async () => {
      await until('the page', () => answers(`http://127.0.0.1:${page}/healthz`));
      await until('the site list asked of the gateway', () => asked.includes('/v1/sites'));
    });
    // The page's local API view, which names the base address programs are shown.
    await fetch(`http://127.0.0.1:${page}/api/localapi`).catch(() => {});
  } finally {
    await term.stop();
    gateway.close();
  }
  const seen = fs.readFileSync(record, 'utf8').trim().split('\n');
  fs.rmSync(work, { recursive: true, force: true });
  assert.ok(seen.includes(`connect 127.0.0.1:${gatewayPort} tembramesh-core`), 'the recorder saw the core:\n' + seen.join('\n'));
  const here = (to) => /^(127\.\d+\.\d+\.\d+|\[::1\]):\d+$|^unix$|^netlink$/.test(to);
  const away = seen.filter((l) => {
    const [what, to] = l.split(' ');
    if (what === 'lookup') return !/^(127\.\d+\.\d+\.\d+|::1|localhost)$/.test(to);
    return !here(to);
  });
  assert.deepEqual(away, [], 'nothing but 127.0.0.1, and no name looked up:\n' + term.out);
});

// The speech servers' two blocks on the tiny models of this build tree (the README's
// folders are real models a person fetches), each on a free port.
test('the speech servers, as the README writes them, speak and hear', { timeout: 300_000 }, async () => {
  const readme = fs.readFileSync(process.env.README, 'utf8');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-speech-'));
  fs.symlinkSync(process.env.BUILD_DIR, path.join(work, 'build'));
  const tts = await freePort(), asr = await freePort();
  const here = (b) => b.replaceAll('~/models/kokoro-multi-lang-v1_0', 'build/testing/speech_models/kokoro')
    .replaceAll('~/models/qwen3-asr-0.6b-int8', 'build/testing/speech_models/qwen3-asr')
    .replaceAll('8091', String(tts)).replaceAll('8090', String(asr));
  const env = { ...process.env };
  delete env.DUVRA_API_KEY;
  const term = new Terminal(work, env);
  let printed = '';
  let wav;
  try {
    for (const b of codeBlocks(readme, 'Speech servers')) {
      printed += await pasteWaiting(term, here(b), async (line) => {
        const port = /--port (\d+)/.exec(line)[1];
        await until('the speech server on ' + port, () => answers(`http://127.0.0.1:${port}/health`));
      });
    }
    wav = fs.readFileSync(path.join(work, 'hello.wav'));
  } finally {
    await term.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  assert.equal(wav.subarray(0, 4).toString(), 'RIFF', 'a WAV:\n' + term.out);
  assert.match(printed, /tiny speech model/, 'heard:\n' + term.out);
});

// `garnock conformance` on llama.cpp's own server, described as the README describes it;
// its descriptions file goes to the test's folder, not /tmp.
test('garnock conformance, as the README writes it, passes every check it names', { timeout: 300_000 }, async () => {
  const readme = fs.readFileSync(process.env.README, 'utf8');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-conformance-'));
  fs.symlinkSync(process.env.BUILD_DIR, path.join(work, 'build'));
  const term = new Terminal(work, { ...process.env, OMP_WAIT_POLICY: 'passive' });
  let printed = '';
  try {
    for (const b of codeBlocks(readme, 'Checking a described engine: `garnock conformance`')) {
      printed += await term.paste(b.replaceAll('/tmp/engines.json', path.join(work, 'engines.json')), 'conformance');
    }
  } finally {
    await term.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
  assert.doesNotMatch(printed, /^FAIL/m, printed);
  for (const check of ['description', 'start', 'loopback only', 'answer', 'stream', 'client leaves mid-answer',
    'concurrency  6 at once, limit 4', 'repeatable', 'recovers after a kill']) {
    // The output's columns are padded: the README's spaces stand for any run of them.
    const words = check.split(/\s+/).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
    assert.match(printed, new RegExp('^PASS\\s+' + words.join('\\s+'), 'm'), check + ':\n' + printed);
  }
});
