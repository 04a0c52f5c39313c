// What the person keeps of their tasks' results: a result file saved to this computer, and
// an agent's result page kept as an AI space of the client.
//
//   HiveLibrary.download('report.md', bytes);
//   HiveLibrary.keepAsSpace('周报', html).then(function (space) { ... });
(function () {
  'use strict';

  function download(name, bytes, type) {
    var url = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
    var a = document.createElement('a');
    a.href = url;
    a.download = name.split('/').pop();
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  }

  // The page becomes a space of its own; the work ID says where it came from.
  function keepAsSpace(name, html) {
    return fetch('/api/spaces/import-work', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ work_id: 'hive-' + Date.now().toString(36), name: name || 'Agent 应用产物', html: html }),
    }).then(function (r) {
      return r.json().then(function (v) {
        if (!r.ok) throw new Error((v && (v.error && v.error.message || v.error)) || ('HTTP ' + r.status));
        return v.space;
      });
    });
  }

  window.HiveLibrary = Object.freeze({ download: download, keepAsSpace: keepAsSpace });
})();
