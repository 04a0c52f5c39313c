// The small try-it cards of the local models view: a text search by embeddings, speech to
// text from an audio file and text to speech, each against this computer's engines.
(function () {
  'use strict';
  var SENTENCES = ['这台电脑的显卡是 RTX 4090，内存 64 GB', '今天下午三点开项目例会', '周末去爬山，记得带水', '笔记本的处理器是 8 核，硬盘 1 TB'];
  var QUERY = '电脑配置';

  function T() { return window.Tembra; }
  function cosine(a, b) {
    var dot = 0, na = 0, nb = 0;
    for (var i = 0; i < a.length && i < b.length; i++) { dot += a[i] * b[i]; na += a[i] * a[i]; nb += b[i] * b[i]; }
    return na && nb ? dot / Math.sqrt(na * nb) : 0;
  }

  // The sentences ranked by how close their vectors are to the query's.
  function embedding(model) {
    var h = T().h;
    var out = h('ol', { class: 'demo-rank' });
    var go = h('button', null, '试一下');
    go.addEventListener('click', function () {
      go.disabled = true;
      T().clear(out).appendChild(h('li', { class: 'muted' }, '计算中…'));
      T().api('/v1/embeddings', { model: model, input: [QUERY].concat(SENTENCES) }).then(function (r) {
        var rows = ((r && r.data) || []).slice().sort(function (a, b) { return a.index - b.index; }).map(function (d) { return d.embedding; });
        var q = rows[0];
        var ranked = SENTENCES.map(function (s, i) { return { text: s, score: cosine(q, rows[i + 1] || []) }; })
          .sort(function (a, b) { return b.score - a.score; });
        T().clear(out);
        ranked.forEach(function (x) { out.appendChild(h('li', null, x.score.toFixed(2) + '  ' + x.text)); });
      }, function (e) { T().clear(out).appendChild(h('li', { class: 'error-line' }, e.message)); }).then(function () { go.disabled = false; });
    });
    return h('div', { class: 'demo', 'data-demo': 'embedding' }, h('span', { class: 'muted' }, '用“' + QUERY + '”搜这几句话：'), go, out);
  }

  // 16 kHz mono 16-bit WAV of a decoded recording, its channels mixed down.
  function wavOf(audio) {
    var rate = 16000;
    var n = Math.floor(audio.duration * rate);
    var mono = new Float32Array(audio.length);
    for (var c = 0; c < audio.numberOfChannels; c++) {
      var d = audio.getChannelData(c);
      for (var i = 0; i < d.length; i++) mono[i] += d[i] / audio.numberOfChannels;
    }
    var step = audio.sampleRate / rate;
    var buf = new ArrayBuffer(44 + n * 2), v = new DataView(buf);
    var text = function (o, s) { for (var k = 0; k < s.length; k++) v.setUint8(o + k, s.charCodeAt(k)); };
    text(0, 'RIFF'); v.setUint32(4, 36 + n * 2, true); text(8, 'WAVE'); text(12, 'fmt ');
    v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, rate, true);
    v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, n * 2, true);
    for (var j = 0; j < n; j++) {
      var s = Math.max(-1, Math.min(1, mono[Math.min(mono.length - 1, Math.floor(j * step))] || 0));
      v.setInt16(44 + j * 2, Math.round(s * 32767), true);
    }
    return new Blob([buf], { type: 'audio/wav' });
  }

  function transcribe() {
    var h = T().h;
    var file = h('input', { type: 'file', accept: 'audio/*', 'aria-label': '音频文件' });
    var out = h('span', { class: 'demo-text' });
    file.addEventListener('change', function () {
      var f = file.files && file.files[0];
      if (!f) return;
      out.className = 'demo-text muted'; out.textContent = '识别中…';
      f.arrayBuffer().then(function (bytes) {
        var ctx = new (window.OfflineAudioContext || window.AudioContext)(1, 16000, 16000);
        return ctx.decodeAudioData(bytes);
      }).then(function (audio) {
        var form = new FormData();
        form.append('file', wavOf(audio), 'audio.wav');
        form.append('model', 'whisper-1');
        return fetch('/v1/audio/transcriptions', { method: 'POST', headers: { 'X-Tamsel': '1' }, body: form });
      }).then(function (r) {
        return r.text().then(function (t) {
          var text = t;
          try { var j = JSON.parse(t); text = j.text !== undefined ? j.text : (j.error && j.error.message) || t; } catch (_) { /* plain text */ }
          if (!r.ok) throw new Error(text || String(r.status));
          out.className = 'demo-text'; out.textContent = String(text).trim() || '（没听出字）';
        });
      }).catch(function (e) { out.className = 'demo-text error-line'; out.textContent = e.message; });
    });
    return h('div', { class: 'demo', 'data-demo': 'asr' }, file, out);
  }

  function speak() {
    var h = T().h;
    var input = h('input', { value: '你好，我是这台电脑上的声音。', 'aria-label': '要朗读的文字' });
    var out = h('span', { class: 'muted demo-text' });
    var go = h('button', null, '朗读');
    go.addEventListener('click', function () {
      go.disabled = true;
      out.className = 'muted demo-text'; out.textContent = '合成中…（第一次要先启动，稍等几秒）';
      fetch('/v1/audio/speech', { method: 'POST', headers: { 'X-Tamsel': '1', 'Content-Type': 'application/json' }, body: JSON.stringify({ input: input.value }) }).then(function (r) {
        if (!r.ok) return r.text().then(function (t) { throw new Error(t || String(r.status)); });
        return r.blob();
      }).then(function (b) {
        out.textContent = '';
        var audio = new Audio(URL.createObjectURL(b));
        return audio.play().catch(function () {});
      }).catch(function (e) { out.className = 'error-line demo-text'; out.textContent = e.message; }).then(function () { go.disabled = false; });
    });
    return h('div', { class: 'demo', 'data-demo': 'tts' }, input, go, out);
  }

  window.TembraDemos = { embedding: embedding, transcribe: transcribe, speak: speak, sentences: SENTENCES, query: QUERY };
})();
