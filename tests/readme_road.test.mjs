// The README's "A small network on one machine", pasted block by block into one bash as a
// person pastes it into a terminal: the same shell throughout, its programs in the
// background, and the next block only once the log line the README says to wait for has
// come. Two things differ from a hand run, so that the test may run beside others: the
// folder (/tmp/tembra-net) is a fresh one and the fixed ports are free ones, which the
// operator commands are told with -controller.
//
// Environment (from ctest): BUILD_DIR, the build tree the README calls build/; README.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// The indented code blocks of one "## " section up to its first sub-heading, their common
// indentation removed: a sub-section (a split across machines, say) is not part of the road.
export function codeBlocks(markdown, heading) {
  const lines = markdown.split('\n');
  const start = lines.indexOf('## ' + heading);
  assert.notEqual(start, -1, 'no section ' + heading);
  let end = lines.findIndex((l, i) => i > start && l.startsWith('#'));
  if (end === -1) end = lines.length;
  const blocks = [];
  let block = null;
  let text = 0;  // the indentation of the prose around the block
  for (let i = start + 1; i < end; i++) {
    const l = lines[i];
    const indent = l.length - l.trimStart().length;
    if (l.trim() === '') {
      if (block) block.push('');
      continue;
    }
    if (block && indent >= block.indent) {
      block.push(l);
      continue;
    }
    if (block) blocks.push(close(block));
    block = null;
    if (indent >= text + 4 && lines[i - 1].trim() === '') {
      block = [l];
      block.indent = indent;
    } else {
      text = /^\d+\. /.test(l.trimStart()) ? indent + l.trimStart().indexOf(' ') + 1 : indent;
    }
  }
  if (block) blocks.push(close(block));
  return blocks;

  function close(b) {
    while (b.at(-1) === '') b.pop();
    return b.map((l) => l.slice(b.indent)).join('\n');
  }
}

// A port free now, with its neighbour 1000 up free too (a node's engine takes that one).
async function freePair() {
  for (;;) {
    const p = await listenAt(0);
    if (p < 64000 && (await listenAt(p + 1000).catch(() => 0))) return p;
  }
}

function listenAt(port) {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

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

  stop() {
    this.sh.stdin.end('kill %1 %2 2>/dev/null; wait\n');
    try { process.kill(-this.sh.pid, 'SIGTERM'); } catch {}
    return this.exited;
  }
}

test('the small network on one machine, as the README writes it, ends with the charge', { timeout: 600_000 }, async () => {
  const readme = fs.readFileSync(process.env.README, 'utf8');
  const blocks = codeBlocks(readme, 'A small network on one machine');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'readme-road-'));
  fs.symlinkSync(process.env.BUILD_DIR, path.join(work, 'build'));
  const controller = await freePair(), node = await freePair();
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
  const port = await listenAt(0);
  const here = (b) => b.replaceAll('18650', String(port));
  const term = new Terminal(work, {
    ...process.env, HOME: path.join(work, 'home'), XDG_CONFIG_HOME: '', TEMBRA_PAGE_PORT: String(port),
    TEMBRA_NO_HEARTBEAT: '1', TEMBRA_TELEMETRY: 'off', TEMBRA_LAN_BEACON_ADDR: '127.0.0.1', OMP_WAIT_POLICY: 'passive',
  });
  const printed = [];
  try {
    let n = 0;
    for (const b of blocks) {
      const lines = here(b).split('\n');
      const start = lines.findIndex((l) => /tembramesh-core .*&\s*(#.*)?$/.test(l));
      if (start === -1) {
        printed.push(await term.paste(lines.join('\n'), n++));
        continue;
      }
      const from = term.out.length;
      printed.push(await term.paste(lines.slice(0, start + 1).join('\n'), n++));
      // Started from a terminal it prints that line; here it is in the log the README names.
      const log = path.join(work, 'home', '.config', 'Tembra', 'client.log');
      const page = ' page=http://127.0.0.1:' + port + '/ ';
      for (let i = 0; !(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(page)); i++) {
        assert.ok(i < 1200, 'no start line in ' + log + ':\n' + term.out.slice(from));
        await new Promise((r) => setTimeout(r, 100));
      }
      printed.push(await term.paste(lines.slice(start + 1).join('\n'), n++));
    }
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
