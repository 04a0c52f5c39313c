// The Voice view through Chromium's fake microphone: a spoken utterance is cut out by its
// loudness and sent as 16 kHz WAV to the network's recognition; the answer is spoken by the
// chosen network voice, or by the local voice on the speech servers when the network fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, scratchDir } from '../../../testing/pages/rig.mjs';

// 48 kHz mono: a little silence, a second of a 440 Hz tone, then silence well past 1.1 s.
function utterance() {
  const rate = 48000;
  const parts = [[0.3, 0], [1.0, 0.4], [2.5, 0]];
  const n = parts.reduce((a, [s]) => a + Math.round(s * rate), 0);
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  let i = 0;
  for (const [secs, amp] of parts) {
    for (let k = 0; k < Math.round(secs * rate); k++, i++) b.writeInt16LE(Math.round(amp * 32767 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 2);
  }
  const file = path.join(scratchDir('voice-view-'), 'say.wav');
  fs.writeFileSync(file, b);
  return file;
}

let rig;
before(async () => {
  rig = await Rig.start({ browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--use-file-for-fake-audio-capture=' + utterance(), '--autoplay-policy=no-user-gesture-required'],
  // The stand-in speech library has as many speakers as the real local voice.
  env: { SPEECH_STANDIN_SPEAKERS: '103' } });
  if (!rig) return;
  rig.placeSpeechKit();
  const page = await rig.open('/');
  await rig.signIn(page);
  await page.context().close();
});
after(async () => { await rig?.stop(); });
const browserTest = (name, fn) => test(name, async (t) => (rig ? fn(t) : t.skip('no Chromium at /usr/bin/chromium')));

const chat = (content) => ({ object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content } }] });

// Talks once in a fresh page; answers the page's recognition, chat and speech requests as sent.
async function talk({ network }) {
  // The fake microphone repeats its recording, so under load a second utterance can go out
  // before the conversation is ended; only the first is scripted, and the next gets a 404.
  const page = await rig.open('/#/voice', { allowFailing: ['/v1/audio/speech', '/v1/audio/transcriptions'] });
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/v1/audio/')) sent.push(r); });
  const spoken = page.waitForResponse((r) => r.url().endsWith('/v1/audio/speech') && (r.ok() || !r.request().headers()['x-tembra-network']));
  await rig.script({ path: '/v1/audio/transcriptions', body: { text: '今天天气怎么样' } });
  await rig.script({ path: '/v1/chat/completions', body: chat('晴天，适合出门。') });
  if (network) await rig.script({ path: '/v1/audio/speech', body: 'RIFF-not-really', content_type: 'audio/wav' });
  else await rig.script({ path: '/v1/audio/speech', count: 2, status: 503, body: { error: { message: 'no voices' } } });
  await page.getByLabel('音色').selectOption('serena');
  await page.getByRole('button', { name: '开始语音对话' }).click();
  await page.locator('#voice-transcript', { hasText: 'Tembra：晴天，适合出门。' }).waitFor();
  const answer = await spoken;
  assert.equal(answer.status(), 200, await answer.text());
  await page.waitForFunction(() => document.getElementById('voice-status').dataset.spokenBy);
  await page.getByRole('button', { name: '结束对话' }).click();  // the fake microphone says it again and again
  return { page, sent };
}

browserTest('an utterance goes out as 16 kHz WAV to the network; the chosen network voice speaks as wav', async () => {
  const { page, sent } = await talk({ network: true });
  assert.deepEqual(await page.locator('#voice-transcript p').allInnerTexts(), ['你：今天天气怎么样', 'Tembra：晴天，适合出门。']);
  const heard = sent.filter((r) => r.url().endsWith('/transcriptions'));
  assert.equal(heard[0].headers()['x-tembra-network'], '1');
  const body = (await rig.gatewayRequests()).find((r) => r.path === '/v1/audio/transcriptions').body;
  assert.match(body, /name="file"; filename="voice\.wav"[\s\S]*name="model"\r\n\r\nqwen3-asr-0\.6b/);
  // PCM, one channel, 16000 samples (0x3e80) and 32000 bytes (0x7d00) a second, 16 bits; the
  // gateway's record shows the byte 0x80, which is no UTF-8, as U+FFFD.
  assert.match(body, /RIFF[\s\S]{4}WAVEfmt \x10\0\0\0\x01\0\x01\0\uFFFD>\0\0\0}\0\0\x02\0\x10\0data/);

  const asked = JSON.parse((await rig.gatewayRequests()).filter((r) => r.path === '/v1/chat/completions').at(-1).body);
  assert.equal(asked.model, 'auto');
  assert.deepEqual(asked.messages, [{ role: 'system', content: 'You are a concise, natural real-time voice assistant. Keep replies under 3 short sentences.' },
    { role: 'user', content: '今天天气怎么样' }]);
  const speech = sent.filter((r) => r.url().endsWith('/speech'));
  assert.equal(speech[0].headers()['x-tembra-network'], '1');
  assert.deepEqual(speech[0].postDataJSON(), { model: 'qwen3-tts-1.7b', input: '晴天，适合出门。', response_format: 'wav', voice: 'serena' });
  assert.equal(await page.locator('#voice-status').getAttribute('data-spoken-by'), 'qwen3-tts-1.7b');
  rig.expectClean(page);
  await page.context().close();
});

browserTest('when the network voices fail, the local voice speaks as mp3', async () => {
  const { page, sent } = await talk({ network: false });
  const speech = sent.filter((r) => r.url().endsWith('/speech')).slice(0, 3).map((r) => [r.postDataJSON().model, r.postDataJSON().response_format, r.headers()['x-tembra-network'] || '']);
  assert.deepEqual(speech, [['qwen3-tts-1.7b', 'wav', '1'], ['qwen3-tts-0.6b', 'wav', '1'], ['kokoro-82m', 'mp3', '']]);
  assert.equal(await page.locator('#voice-status').getAttribute('data-spoken-by'), 'kokoro-82m');
  console.log('screenshot:', await rig.screenshot(page, 'voice'));
  rig.expectClean(page);
  await page.context().close();
});

browserTest('a computer without a microphone is told so in words, on the Voice view and in the chat', async () => {
  // The browser's own refusal when no capture device exists.
  const noMic = () => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'));
  };
  const page = await rig.open('/#/voice');
  await page.addInitScript(noMic);
  await page.reload();
  await page.getByRole('button', { name: '开始语音对话' }).click();
  await page.locator('#voice-status', { hasText: '没有找到麦克风：接上一个麦克风再试。' }).waitFor();
  // Both pages say it from the one shared script, each from its own folder.
  const micScript = () => [...document.scripts].map((s) => new URL(s.src).pathname).filter((p) => p.endsWith('mic.js'));
  assert.deepEqual(await page.evaluate(micScript), ['/mic.js']);
  await page.goto(rig.base + '/chat/');
  assert.deepEqual(await page.evaluate(micScript), ['/chat/mic.js']);
  await page.locator('#mic').click();
  await page.locator('#notice', { hasText: '没有找到麦克风：接上一个麦克风再试。' }).waitFor();
  assert.doesNotMatch(await page.locator('body').innerText(), /Requested device/);
  rig.expectClean(page);
  await page.context().close();
});

// The local voice answers when the network's do not. Where its model would come from a host
// that declares no digest, the view says so before the person talks; with the kit in place
// it says nothing.
browserTest('a local voice that cannot be installed is told before the conversation starts', async () => {
  const placed = await rig.open('/#/voice');
  await placed.getByRole('button', { name: '开始语音对话' }).waitFor();
  assert.equal(await placed.locator('#voice-refused').count(), 0);
  await placed.context().close();

  const tts = path.join(rig.dataDir, 'speech', 'tts'), aside = tts + '.aside';
  await rig.stopCore();
  fs.renameSync(tts, aside);
  try {
    await rig.startCore({ core: process.env.TESTBUILD_CORE_PATH,
      env: { SPEECH_STANDIN_SPEAKERS: '103', TEMBRA_TEST_PLAIN_DOWNLOADS: 'https://files.example' } });
    const page = await rig.open('/#/voice');
    const said = page.locator('#voice-refused');
    await said.waitFor();
    assert.match(await said.innerText(), /^本机朗读（网络的声音不可用时用它）没法装到本机：kokoro-int8-multi-lang-v1_1\.tar\.bz2：.*files\.example也没有给出.*Speech kit/);
    assert.equal(await page.locator('#voice-status').innerText(), '点“开始语音对话”，然后直接说话。');
    console.log('screenshot:', await rig.screenshot(page, 'voice-refused'));
    rig.expectClean(page);
    await page.context().close();
  } finally {
    await rig.stopCore();
    fs.renameSync(aside, tts);
    await rig.startCore({ env: { SPEECH_STANDIN_SPEAKERS: '103' } });
  }
});
