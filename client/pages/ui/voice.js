// The Voice view: a continuous spoken conversation. The microphone is cut into utterances
// by loudness, each is recognised by the network, answered by the chat model and spoken
// back by a network voice, or by the local one when the network's voices fail.
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h, api = T.api, clear = T.clear;

  var VOICE_LEVEL = 0.025;   // root mean square above which a frame is voice
  var SILENCE_MS = 1100;     // silence after voice that ends an utterance
  var RATE = 16000;
  var SYSTEM = 'You are a concise, natural real-time voice assistant. Keep replies under 3 short sentences.';
  var SPEAKERS = ['qwen3-tts-1.7b', 'qwen3-tts-0.6b', 'kokoro-82m'];
  var LOCAL_SPEAKER = 'kokoro-82m';
  var VOICES = ['vivian', 'serena', 'dylan', 'eric', 'ryan', 'uncle_fu'];

  // 16 kHz mono 16-bit WAV from the recorded frames, keeping every ratio-th sample.
  function wav(frames, inputRate) {
    var total = 0;
    frames.forEach(function (f) { total += f.length; });
    var all = new Float32Array(total), at = 0;
    frames.forEach(function (f) { all.set(f, at); at += f.length; });
    var ratio = inputRate / RATE;
    var n = Math.floor(total / ratio);
    var buf = new ArrayBuffer(44 + n * 2), v = new DataView(buf);
    var text = function (o, s) { for (var i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); v.setUint32(4, 36 + n * 2, true); text(8, 'WAVE'); text(12, 'fmt ');
    v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, RATE, true);
    v.setUint32(28, RATE * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, n * 2, true);
    for (var i = 0; i < n; i++) {
      var s = Math.max(-1, Math.min(1, all[Math.floor(i * ratio)]));
      v.setInt16(44 + i * 2, s < 0 ? s * 32768 : s * 32767, true);
    }
    return new Blob([buf], { type: 'audio/wav' });
  }

  var talk = null;  // the running conversation

  function stopTalk() {
    if (!talk) return;
    talk.on = false;
    if (talk.audio) talk.audio.pause();
    if (talk.processor) talk.processor.disconnect();
    if (talk.stream) talk.stream.getTracks().forEach(function (t) { t.stop(); });
    if (talk.context) talk.context.close().catch(function () {});
    talk = null;
  }
  window.addEventListener('hashchange', function () { if (!/^#\/voice/.test(location.hash)) stopTalk(); });

  function draw(mount, ctx) {
    stopTalk();
    var turns = [];
    var speaker = h('select', { 'aria-label': '声音模型' }, SPEAKERS.map(function (m) { return h('option', { value: m }, m); }));
    var voice = h('select', { 'aria-label': '音色' }, VOICES.map(function (m) { return h('option', { value: m }, m); }));
    var tone = h('input', { placeholder: '语气（可不填），例如：温柔、语速稍慢' });
    var orb = h('button', { class: 'orb', 'aria-label': '语音球', title: '点一下打断播报' }, '◎');
    var status = h('p', { class: 'muted', id: 'voice-status' }, '点“开始语音对话”，然后直接说话。');
    var transcript = h('div', { class: 'transcript', id: 'voice-transcript' });
    var start = h('button', { class: 'primary' }, '开始语音对话');
    var hush = h('button', { disabled: true }, '打断播报');
    var say = function (who, text) { transcript.appendChild(h('p', null, who + text)); };

    var interrupt = function () {
      if (!talk || !talk.audio) return;
      talk.audio.pause(); talk.audio = null; talk.playing = false; hush.disabled = true;
      status.textContent = '在听…';
    };
    hush.addEventListener('click', interrupt);
    orb.addEventListener('click', interrupt);

    var speak = function (text) {
      var first = speaker.value;
      var order = [first].concat(SPEAKERS.filter(function (m) { return m !== first; }));
      var tryNext = function (i) {
        if (i >= order.length) return Promise.reject(new Error('朗读暂不可用'));
        var m = order[i], local = m === LOCAL_SPEAKER;
        var body = { model: m, input: text, response_format: local ? 'mp3' : 'wav' };
        var headers = { 'X-Tamsel': '1', 'Content-Type': 'application/json' };
        if (!local) {
          headers['X-Tembra-Network'] = '1';
          body.voice = voice.value;
          if (tone.value.trim()) body.instructions = tone.value.trim();
        }
        return fetch('/v1/audio/speech', { method: 'POST', headers: headers, body: JSON.stringify(body) }).then(function (r) {
          if (!r.ok) throw new Error(String(r.status));
          return r.blob();
        }).then(function (b) { return { blob: b, model: m }; }, function () { return tryNext(i + 1); });
      };
      return tryNext(0).then(function (got) {
        if (!talk) return;
        status.dataset.spokenBy = got.model;
        var audio = new Audio(URL.createObjectURL(got.blob));
        talk.audio = audio; talk.playing = true; hush.disabled = false;
        status.textContent = '正在播报…';
        var done = function () { if (talk && talk.audio === audio) { talk.audio = null; talk.playing = false; hush.disabled = true; status.textContent = '在听…'; } };
        audio.addEventListener('ended', done);
        audio.addEventListener('error', done);
        return audio.play().catch(done);
      });
    };

    var utterance = function (blob) {
      if (!talk) return;
      talk.busy = true;
      status.textContent = '识别中…';
      var form = new FormData();
      form.append('file', blob, 'voice.wav');
      form.append('model', 'qwen3-asr-0.6b');
      fetch('/v1/audio/transcriptions', { method: 'POST', headers: { 'X-Tamsel': '1', 'X-Tembra-Network': '1' }, body: form }).then(function (r) {
        if (!r.ok) throw new Error('语音识别暂不可用 (' + r.status + ')');
        return r.json();
      }).then(function (j) {
        var text = String((j && j.text) || '').trim();
        if (!text) { status.textContent = '在听…'; return; }
        say('你：', text);
        turns.push({ role: 'user', content: text });
        status.textContent = '思考中…';
        return api('/v1/chat/completions', { model: 'auto', messages: [{ role: 'system', content: SYSTEM }].concat(turns.slice(-12)) }).then(function (a) {
          var answer = a && a.choices && a.choices[0] && a.choices[0].message ? String(a.choices[0].message.content || '') : '';
          turns.push({ role: 'assistant', content: answer });
          say('Tembra：', answer);
          return speak(answer);
        });
      }).catch(function (e) {
        status.textContent = e.message;
      }).then(function () { if (talk) talk.busy = false; });
    };

    start.addEventListener('click', function () {
      if (talk) { stopTalk(); start.textContent = '开始语音对话'; status.textContent = '已结束。'; return; }
      navigator.mediaDevices.getUserMedia({ audio: true }).then(function (stream) {
        if (!ctx.current()) { stream.getTracks().forEach(function (t) { t.stop(); }); return; }
        var context = new AudioContext();
        var source = context.createMediaStreamSource(stream);
        var processor = context.createScriptProcessor(4096, 1, 1);
        talk = { on: true, stream: stream, context: context, processor: processor, frames: [], voiced: false, silentMS: 0, playing: false, busy: false, audio: null };
        processor.onaudioprocess = function (e) {
          if (!talk || talk.playing || talk.busy) return;
          var data = e.inputBuffer.getChannelData(0);
          var sum = 0;
          for (var i = 0; i < data.length; i++) sum += data[i] * data[i];
          var loud = Math.sqrt(sum / data.length) > VOICE_LEVEL;
          if (!talk.voiced && !loud) return;
          talk.voiced = true;
          talk.frames.push(new Float32Array(data));
          talk.silentMS = loud ? 0 : talk.silentMS + data.length * 1000 / context.sampleRate;
          if (talk.silentMS >= SILENCE_MS) {
            var frames = talk.frames;
            talk.frames = []; talk.voiced = false; talk.silentMS = 0;
            utterance(wav(frames, context.sampleRate));
          }
        };
        source.connect(processor);
        processor.connect(context.destination);
        start.textContent = '结束对话';
        status.textContent = '在听…';
      }, function (e) { status.textContent = window.TembraMic.words(e); });
    });

    mount.appendChild(h('h1', null, '语音对话'));
    // The local voice answers when the network's do not; when it cannot be installed, the
    // person hears of it here, before talking, not as a silence halfway.
    var refused = ctx.state && ctx.state.voice_refused;
    if (refused) mount.appendChild(h('p', { class: 'alert', id: 'voice-refused' }, '本机朗读（网络的声音不可用时用它）' + refused));
    mount.appendChild(h('div', { class: 'card voice' }, orb, h('div', { class: 'row' }, start, hush),
      h('div', { class: 'row' }, h('label', null, '声音 ', speaker), h('label', null, '音色 ', voice), tone), status));
    mount.appendChild(transcript);
  }

  T.view('voice', draw);
  window.TembraVoice = { wav: wav };
})();
