// What the browser's refusal of the microphone means, in the person's words; the chat page
// and the Voice view both ask for the microphone and both say it this way.
(function () {
  'use strict';
  function micWords(e) {
    var name = e && e.name;
    if (name === 'NotFoundError' || name === 'OverconstrainedError') return '没有找到麦克风：接上一个麦克风再试。';
    if (name === 'NotAllowedError' || name === 'SecurityError') return '没有得到使用麦克风的许可：在浏览器里允许这个页面用麦克风再试。';
    if (name === 'NotReadableError' || name === 'AbortError') return '麦克风打不开：它可能正被别的程序占用。';
    return '用不了麦克风。';
  }
  window.TembraMic = { words: micWords };
})();
