// Voice input through Chromium's fake microphone: the recording goes out as a 16 kHz mono
// 16-bit WAV, and the transcript lands in the input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Rig, scratchDir } from '../../../testing/pages/rig.mjs';

let rig;
before(async () => {
  const wav = path.join(scratchDir('chat-voice-'), 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', wav, 'synth', '3', 'sine', '440']);
  rig = await Rig.start({ browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--use-file-for-fake-audio-capture=' + wav] });
  if (!rig) return;
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
  await fetch(rig.gatewayURL + '/standin/models', { method: 'POST', body: JSON.stringify({ data: [{ id: 'auto' }, { id: 'chat-default' }] }) });
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

browserTest('the fake microphone is posted as voice.wav with qwen3-asr-0.6b; the transcript lands in the input', async () => {
  const page = await rig.open('/chat/', { allowFailing: ['/v1/audio/transcriptions'] });
  await page.locator('#input').fill('我说：');
  await rig.script({ path: '/v1/audio/transcriptions', body: { text: '你好世界' } });
  await page.locator('#mic').click();
  await page.locator('#mic', { hasText: '说完了' }).waitFor();
  await page.waitForFunction(() => Number(document.querySelector('#mic').dataset.samples) >= 24000);
  await page.locator('#mic').click();
  await page.waitForFunction(() => document.querySelector('#input').value === '我说： 你好世界');
  assert.equal(await page.locator('#mic').textContent(), '语音');
  const posted = (await rig.gatewayRequests()).filter((r) => r.path === '/v1/audio/transcriptions').at(-1);
  assert.match(posted.body, /name="file"; filename="voice\.wav"/);
  assert.match(posted.body, /name="model"\r\n\r\nqwen3-asr-0\.6b/);
  // The stand-in keeps the body as UTF-8 text, in which the four bytes of the RIFF size
  // read as one to four characters, by the recording's length.
  assert.match(posted.body, /RIFF[\s\S]{1,4}WAVEfmt /);

  // The WAV the page writes, read back: header, rate, channels, bits, clamping.
  const wav = await page.evaluate(async () => {
    const b = await DuvraChat.wavFile([new Float32Array([0, 0.5, 2, -3, -0.5, 1])], 16000).arrayBuffer();
    const v = new DataView(b);
    const text = (o, n) => String.fromCharCode(...new Uint8Array(b, o, n));
    return { size: b.byteLength, riff: text(0, 4), wave: text(8, 4), fmt: v.getUint16(20, true), channels: v.getUint16(22, true), rate: v.getUint32(24, true),
      bits: v.getUint16(34, true), data: v.getUint32(40, true), samples: [0, 1, 2, 3, 4, 5].map((i) => v.getInt16(44 + 2 * i, true)),
      halved: (await DuvraChat.wavFile([new Float32Array(48000)], 48000).arrayBuffer()).byteLength };
  });
  assert.deepEqual(wav, { size: 56, riff: 'RIFF', wave: 'WAVE', fmt: 1, channels: 1, rate: 16000, bits: 16, data: 12, samples: [0, 16384, 32767, -32767, -16383, 32767], halved: 44 + 32000 });
  rig.expectClean(page);
  await page.context().close();
});
