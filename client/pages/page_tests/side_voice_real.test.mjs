// The Voice view on the real speech library: Chromium's fake microphone says a sentence
// that espeak-ng spoke, the network hears and answers it, the network's voices fail, and
// the local voice (duvra-tts on the tiny Kokoro model, started by the core on demand)
// speaks the answer, which the page plays to its end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Rig, scratchDir } from '../../../testing/pages/rig.mjs';

// espeak-ng's sentence between silences, the last well past the view's 1.1 s of quiet.
function utterance() {
  const dir = scratchDir('voice-real-');
  // The sound library espeak-ng loads makes its runtime folder in /tmp, and leaves it, unless given one.
  execFileSync('espeak-ng', ['-w', path.join(dir, 'said.wav'), 'what is the weather like today'],
    { env: { ...process.env, XDG_RUNTIME_DIR: dir } });
  execFileSync('sox', [path.join(dir, 'said.wav'), '-r', '48000', path.join(dir, 'say.wav'), 'pad', '0.3', '2.5']);
  return path.join(dir, 'say.wav');
}

let rig;
before(async () => {
  rig = await Rig.start({ browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--use-file-for-fake-audio-capture=' + utterance(), '--autoplay-policy=no-user-gesture-required'] });
  if (!rig) return;
  rig.placeSpeechKit({ real: true });
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

browserTest('the local voice on the real library speaks the answer, and the page plays it through', async () => {
  const page = await rig.open('/#/voice', { allowFailing: ['/v1/audio/speech', '/v1/audio/transcriptions'] });
  // Every audio the page plays, with its length once known and whether it ran to its end,
  // and the blobs it plays them from.
  await page.evaluate(() => {
    window.played = [];
    window.blobs = [];
    const url = URL.createObjectURL;
    URL.createObjectURL = (b) => { window.blobs.push(b); return url(b); };
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      const seen = { duration: null, ended: false };
      window.played.push(seen);
      this.addEventListener('loadedmetadata', () => { seen.duration = this.duration; });
      this.addEventListener('ended', () => { seen.ended = true; });
      return play.call(this);
    };
  });
  const local = page.waitForResponse((r) => r.url().endsWith('/v1/audio/speech') && !r.request().headers()['x-tembra-network']);
  await rig.script({ path: '/v1/audio/transcriptions', body: { text: 'what is the weather like today' } });
  await rig.script({ path: '/v1/chat/completions', body: { object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'Hello world. 你好世界。' } }] } });
  await rig.script({ path: '/v1/audio/speech', count: 2, status: 503, body: { error: { message: 'no voices' } } });
  await page.getByRole('button', { name: '开始语音对话' }).click();
  await page.locator('#voice-transcript', { hasText: 'Tembra：Hello world. 你好世界。' }).waitFor();

  const answer = await local;
  assert.equal(answer.status(), 200, await answer.text());
  assert.equal(answer.headers()['content-type'], 'audio/wav');
  assert.deepEqual(answer.request().postDataJSON(), { model: 'kokoro-82m', input: 'Hello world. 你好世界。', response_format: 'mp3' });
  // What the page received.
  const wav = Buffer.from(await page.evaluate(async () => Array.from(new Uint8Array(await window.blobs[0].arrayBuffer()))));
  assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
  assert.equal(wav.readUInt32LE(24), 24000);  // the tiny model's own rate
  assert.equal(wav.readUInt32LE(40) + 44, wav.length);
  const seconds = wav.readUInt32LE(40) / 2 / 24000;
  assert.ok(seconds > 0.2, `${seconds} s of speech`);

  await page.waitForFunction(() => window.played.length > 0 && window.played[0].ended, null, { timeout: 60000 });
  const [played] = await page.evaluate(() => window.played);
  assert.ok(Math.abs(played.duration - seconds) < 0.01, `played ${played.duration} s of ${seconds} s`);
  assert.equal(await page.locator('#voice-status').getAttribute('data-spoken-by'), 'kokoro-82m');
  await page.getByRole('button', { name: '结束对话' }).click();
  rig.expectClean(page);
  await page.context().close();
});
