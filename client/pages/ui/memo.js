// The work-memory timeline panel. No page loads this script yet; a page that does calls
// renderMemoPanel(element). Its calls carry X-Tamsel as every call to the client must.
(function () {
  'use strict';
  function call(path, body) {
    var init = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Tamsel': '1' } };
    if (body !== undefined) { init.body = JSON.stringify(body); init.headers['Content-Type'] = 'application/json'; }
    return fetch(path, init).then(function (r) {
      return r.json().then(function (j) { if (!r.ok) throw new Error((j && j.error && (j.error.message || j.error)) || ('请求没有成功（状态码 ' + r.status + '）')); return j; });
    });
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function list(v) { return Array.isArray(v) ? v : []; }

  function card(item) {
    var c = el('div', 'card memo-item');
    c.appendChild(el('small', 'muted', item.date || ''));
    c.appendChild(el('h3', null, item.title || '工作片段'));
    if (item.summary) c.appendChild(el('p', null, item.summary));
    list(item.decisions).forEach(function (d) { c.appendChild(el('p', null, '✓ 决策: ' + d)); });
    list(item.action_items).forEach(function (a) {
      var task = typeof a === 'string' ? a : a.task;
      c.appendChild(el('p', null, '☐ 待办 (' + ((a && a.owner) || '我') + '): ' + (task || '')));
    });
    list(item.commitments).forEach(function (d) { c.appendChild(el('p', null, '🤝 承诺: ' + d)); });
    list(item.highlights).forEach(function (d) { c.appendChild(el('p', 'muted', d)); });
    return c;
  }

  window.renderMemoPanel = function (root) {
    while (root.firstChild) root.removeChild(root.firstChild);
    var notice = el('p', 'muted');
    var forget = el('button', null, '忘记刚才 10 分钟');
    var q = el('input');
    q.placeholder = '搜索记忆';
    var items = el('div');
    var load = function () {
      var text = q.value.trim();
      var path = text ? '/api/memo/query?q=' + encodeURIComponent(text) : '/api/memo/timeline';
      return call(path).then(function (r) {
        while (items.firstChild) items.removeChild(items.firstChild);
        var got = Array.isArray(r) ? r : list(r.items || r.results || r.timeline);
        got.forEach(function (i) { items.appendChild(card(i)); });
      }, function (e) { notice.textContent = e.message; });
    };
    forget.addEventListener('click', function () {
      call('/api/memo/forget', { minutes: 10 }).then(function (r) {
        notice.textContent = '已忘记 ' + ((r && r.erased_memories) || 0) + ' 条记忆';
        return load();
      }, function (e) { notice.textContent = e.message; });
    });
    q.addEventListener('keydown', function (e) { if (e.key === 'Enter') load(); });
    var row = el('div', 'row');
    row.appendChild(forget); row.appendChild(q);
    root.appendChild(row); root.appendChild(notice); root.appendChild(items);
    return load();
  };
})();
