// The agent store: the platform's catalog of ready-made agents, searchable by category and
// word, with how often each has run and a showcase of results; the tasks this browser
// started, with their state; and an agent's card that opens it on the hive assistant.
// Browsing needs no account.
(function () {
  'use strict';
  var V = window.HiveVault;
  var h = window.HiveDom.h, clear = window.HiveDom.clear, zh = window.HiveDom.zh;

  function getJSON(path) {
    return fetch(path).then(function (r) {
      return r.json().catch(function () { return null; }).then(function (v) {
        if (!r.ok) throw new Error((v && v.error && (v.error.message || v.error)) || ('HTTP ' + r.status));
        return v;
      });
    });
  }
  function hiveLink(key, value) { return '/console/hive?' + key + '=' + encodeURIComponent(value); }

  var STATES = { queued: '排队中', running: '进行中', blocked: '等你决定', done: '已完成', failed: '失败', cancelled: '已取消' };
  var catalog = { categories: [], agents: [] }, stats = {}, category = '', words = '', picked = [];
  var grid = document.getElementById('agents');

  function matches(a) {
    if (picked.length) return picked.indexOf(a.id) >= 0;
    if (category && a.category !== category) return false;
    if (!words) return true;
    var hay = [zh(a.name), zh(a.summary), (a.name && a.name.en) || '', a.id].concat(a.keywords || []).join(' ').toLowerCase();
    return words.split(/\s+/).every(function (w) { return hay.indexOf(w) >= 0; });
  }

  // The newest agents first, as the store lists them; those of the last week are marked new.
  function drawAgents() {
    clear(grid);
    var list = catalog.agents.filter(matches).sort(function (a, b) {
      if (picked.length) return picked.indexOf(a.id) - picked.indexOf(b.id);
      return (b.added || '').localeCompare(a.added || '');
    });
    var newest = catalog.agents.reduce(function (m, a) { return a.added > m ? a.added : m; }, '');
    var weekAgo = newest ? new Date(Date.parse(newest) - 7 * 864e5).toISOString().slice(0, 10) : '';
    document.getElementById('agents-title').textContent = picked.length ? '为你挑的（' + list.length + '）' : (category ? zh((catalog.categories.filter(function (c) { return c.id === category; })[0] || {}).name) : '全部智能体') + '（' + list.length + '）';
    if (!list.length) { grid.appendChild(h('p', { class: 'empty', text: '没有找到合适的智能体。也可以直接描述任务。' })); return; }
    list.forEach(function (a) {
      var ui = a.app_ui || {}, s = stats[a.id];
      var icon = h('div', { class: 'icon', text: ui.icon || '⬡' });
      if (ui.accent) icon.style.background = ui.accent + '22';
      grid.appendChild(h('button', { class: 'agent-card' + (picked.length ? ' picked' : ''), type: 'button', 'data-agent': a.id, onclick: function () { openDetail(a); } }, [
        h('div', { class: 'top-line' }, [icon, h('span', { class: 'name', text: zh(a.name) })]),
        h('span', { class: 'summary', text: zh(ui.tagline) || zh(a.summary) }),
        h('span', { class: 'meta' }, [
          a.added >= weekAgo ? h('span', { class: 'tag', text: '新' }) : null,
          s ? h('span', { class: 'tag', text: '运行 ' + s.tasks + ' 次' }) : null,
          a.needs_files ? h('span', { class: 'tag', text: '需要文件' }) : null,
        ]),
      ]));
    });
  }

  function openDetail(a) {
    var ui = a.app_ui || {};
    var close = function () { back.remove(); document.removeEventListener('keydown', onKey); };
    var onKey = function (e) { if (e.key === 'Escape') close(); };
    var back = h('div', { class: 'detail', role: 'dialog', 'aria-label': zh(a.name), onclick: function (e) { if (e.target === back) close(); } }, h('div', { class: 'card' }, [
      h('div', { class: 'row' }, [h('div', { class: 'icon', text: ui.icon || '⬡' }), h('h2', { text: zh(a.name) })]),
      h('p', { text: zh(a.summary) }),
      h('div', { class: 'give-get' }, [h('div', null, [h('b', { text: '你给' }), zh(a.give)]), h('div', null, [h('b', { text: '你得到' }), zh(a.get)])]),
      a.examples && a.examples.length ? h('p', { class: 'muted' }, ['例如：' + a.examples.map(zh).join('；')]) : null,
      (ui.presets || []).length ? h('p', { class: 'muted', text: '现成设置：' + ui.presets.map(function (p) { return zh(p.title); }).join('、') }) : null,
      h('div', { class: 'row' }, [
        h('a', { class: 'pill', href: hiveLink('agent', a.id), id: 'use-agent' }, '用它开始'),
        h('button', { type: 'button', onclick: close }, '关闭'),
      ]),
    ]));
    document.addEventListener('keydown', onKey);
    document.body.appendChild(back);
  }

  function drawCategories() {
    var box = document.getElementById('cats');
    clear(box);
    [{ id: '', name: { zh: '全部' } }].concat(catalog.categories).forEach(function (c) {
      box.appendChild(h('button', { type: 'button', class: 'pill-choice' + (c.id === category ? ' on' : ''), onclick: function () {
        category = c.id;
        picked = [];
        drawCategories();
        drawAgents();
      } }, zh(c.name)));
    });
  }

  function drawShowcase(items) {
    var box = document.getElementById('showcase');
    clear(box);
    var byID = {};
    catalog.agents.forEach(function (a) { byID[a.id] = a; });
    items.forEach(function (it) {
      var a = byID[it.agent];
      box.appendChild(h('a', { href: hiveLink('agent', it.agent) }, [h('b', { text: it.title }), h('small', { text: it.text }), a ? h('small', { text: '— ' + zh(a.name) }) : null]));
    });
    document.getElementById('showcase-box').hidden = !items.length;
  }

  // The tasks this browser started, each with the state the dispatcher gives it now.
  function drawMyTasks() {
    var list = V.list().slice(0, 6), box = document.getElementById('my-tasks');
    clear(box);
    document.getElementById('my-tasks-box').hidden = !list.length;
    list.forEach(function (t) {
      var state = h('span', { class: 'badge', text: '…' });
      box.appendChild(h('a', { href: hiveLink('task', t.id) }, [h('span', { text: t.title || t.id }), state]));
      getJSON('/hive/v1/tasks/' + encodeURIComponent(t.id)).then(function (rec) {
        state.textContent = STATES[rec.state] || rec.state;
        state.className = 'badge ' + rec.state;
      }, function () { state.textContent = '—'; });
    });
  }

  document.getElementById('search').addEventListener('input', function (e) {
    words = e.target.value.trim().toLowerCase();
    picked = [];
    drawAgents();
  });

  // A model reads the person's need beside the catalog's one-line descriptions and names
  // the agents that fit; only IDs the catalog has count.
  document.getElementById('pick').addEventListener('submit', function (e) {
    e.preventDefault();
    var need = document.getElementById('pick-need').value.trim(), out = document.getElementById('pick-out');
    if (!need) { picked = []; out.textContent = ''; drawAgents(); return; }
    out.textContent = '正在挑…';
    var menu = catalog.agents.map(function (a) { return a.id + ': ' + zh(a.name) + ' — ' + zh(a.summary); }).join('\n');
    fetch('/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'auto', messages: [
        { role: 'system', content: 'Pick at most three agents from this list that fit the request. Answer with their IDs only, one per line.\n' + menu },
        { role: 'user', content: need },
      ] }),
    }).then(function (r) {
      return r.json().then(function (v) {
        if (!r.ok) throw new Error((v && v.error && (v.error.message || v.error)) || ('HTTP ' + r.status));
        return (v.choices && v.choices[0] && v.choices[0].message && v.choices[0].message.content) || '';
      });
    }).then(function (answer) {
      var known = {};
      catalog.agents.forEach(function (a) { known[a.id] = true; });
      picked = (answer.match(/[a-z0-9][a-z0-9-]*/g) || []).filter(function (id, i, all) { return known[id] && all.indexOf(id) === i; }).slice(0, 3);
      out.textContent = picked.length ? '' : '没有挑到合适的，换个说法试试，或直接描述任务。';
      drawAgents();
    }).catch(function (err) { out.textContent = '没能挑：' + err.message; });
  });

  getJSON('/v1/agents').then(function (v) {
    catalog = { categories: (v && v.categories) || [], agents: (v && v.agents) || [] };
    drawCategories();
    drawAgents();
    return Promise.all([
      getJSON('/hive/v1/agents/stats').then(function (s) {
        stats = (s && s.agents) || {};
        if (s && s.tasks) document.getElementById('store-stats').textContent = catalog.agents.length + ' 个智能体 · 已完成 ' + s.tasks + ' 个任务';
        drawAgents();
      }, function () {}),
      getJSON('/hive/v1/agents/showcase').then(function (s) { drawShowcase((s && s.showcase) || []); }, function () {}),
    ]);
  }, function (e) {
    clear(grid);
    grid.appendChild(h('p', { class: 'notice bad', text: '读不到智能体目录：' + e.message }));
  });
  drawMyTasks();
})();
