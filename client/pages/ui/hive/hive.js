// Placeholder for the web console's hive assistant, which is not in this build. It keeps
// one thing of the assistant: the estimate of what a described task may cost at most,
// asked of the client's own hive routes.
(function () {
  'use strict';
  var go = document.getElementById('estimate-go');
  if (!go) return;
  go.addEventListener('click', function () {
    var out = document.getElementById('estimate-out');
    var task = document.getElementById('task').value;
    fetch('/api/hive/estimate', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ task: task }),
    }).then(function (r) {
      return r.json().then(function (v) { return { ok: r.ok, v: v }; });
    }).then(function (a) {
      if (!a.ok) { out.textContent = (a.v.error && a.v.error.message) || '估算失败'; return; }
      out.textContent = '最多 ' + a.v.max_credits + ' 积分（' + a.v.max_tokens + ' tokens）';
    }).catch(function () { out.textContent = '估算失败'; });
  });
})();
