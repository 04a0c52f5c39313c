// TembraOS: the calls an app page makes from a frame sandboxed with scripts only. Each call
// posts a syscall to the parent and waits for its answer. The target origin stays "*"
// because a sandboxed frame's parent origin is opaque to it; answers count only when they
// come from the parent window itself, so a sibling frame cannot answer in its place.
(function () {
  'use strict';
  var TIMEOUT_MS = 30000;
  var seq = 0;
  var waiting = new Map();

  window.addEventListener('message', function (event) {
    var m = event.data;
    if (event.source !== window.parent || !m || m.type !== 'tembra-os:response') return;
    var w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    clearTimeout(w.timer);
    if (m.error !== undefined && m.error !== null) w.reject(new Error(String(m.error)));
    else w.resolve(m.result);
  });

  function syscall(method, params) {
    return new Promise(function (resolve, reject) {
      seq += 1;
      var id = 'tapp-' + seq + '-' + Date.now().toString(36);
      var timer = setTimeout(function () {
        waiting.delete(id);
        reject(new Error('TembraOS syscall timeout: ' + method));
      }, TIMEOUT_MS);
      waiting.set(id, { resolve: resolve, reject: reject, timer: timer });
      window.parent.postMessage({ type: 'tembra-os:syscall', id: id, method: method, params: params }, '*');
    });
  }

  window.TembraOS = Object.freeze({
    version: '1.0.0',
    state: Object.freeze({
      get: function () { return syscall('state.get', {}); },
      set: function (patch) { return syscall('state.set', { patch: patch }); },
    }),
    ai: Object.freeze({ complete: function (request) { return syscall('ai.complete', request || {}); } }),
    media: Object.freeze({ generate: function (request) { return syscall('media.generate', request || {}); } }),
    bot: Object.freeze({
      run: function (task) { return syscall('bot.run', { task: task }); },
      schedule: function (cron, task) { return syscall('bot.schedule', { cron: cron, task: task }); },
    }),
    notify: Object.freeze({ briefing: function (card) { return syscall('notify.briefing', card || {}); } }),
    approval: Object.freeze({ request: function (action) { return syscall('approval.request', action || {}); } }),
  });
})();
