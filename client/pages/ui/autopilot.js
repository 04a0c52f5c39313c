// The resource autopilot dashboard. No page loads this script yet; a page that does calls
// renderAutopilot(element). Its calls carry X-Tamsel as every call to the client must.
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
  function gib(b) { return ((Number(b) || 0) / 1073741824).toFixed(1); }
  function list(v) { return Array.isArray(v) ? v : []; }
  var MODES = [['auto', '全自动托管'], ['assisted', '智能建议(默认)'], ['manual', '手动模式']];

  function storageTab(status, box, reload) {
    var policy = status.policy || {};
    list(status.volumes).forEach(function (v) {
      var tile = el('div', 'card volume');
      var used = v.total_bytes ? (v.total_bytes - v.free_bytes) / v.total_bytes * 100 : 0;
      tile.appendChild(el('strong', null, (v.label || v.root || '') + ' · ' + (v.is_ssd ? 'SSD' : 'HDD') + (v.is_system ? ' · 系统盘' : '')));
      var bar = el('div', 'bar'), fill = el('div', 'fill');
      fill.style.width = Math.min(100, used).toFixed(0) + '%';
      fill.style.background = used > 85 ? 'var(--bad)' : 'var(--ok)';
      bar.appendChild(fill); tile.appendChild(bar);
      tile.appendChild(el('small', 'muted', '可用 ' + gib(v.free_bytes) + ' GiB / 共 ' + gib(v.total_bytes) + ' GiB'));
      box.appendChild(tile);
    });
    var modes = el('div', 'row');
    MODES.forEach(function (m) {
      var b = el('button', policy.mode === m[0] ? 'primary' : '', m[1]);
      b.addEventListener('click', function () {
        var next = Object.assign({}, policy, { mode: m[0] });
        call('/api/autopilot/policy', next).then(reload, function (e) { note.textContent = e.message; });
      });
      modes.appendChild(b);
    });
    box.appendChild(modes);
    var note = el('p', 'muted');
    var clean = el('button', null, '一键安全清理残余与日志');
    clean.addEventListener('click', function () {
      call('/api/autopilot/clean', { dry_run: false }).then(function (r) {
        note.textContent = '已清理 ' + ((Number(r && r.reclaimed_bytes) || 0) / 1048576).toFixed(0) + ' MiB';
      }, function (e) { note.textContent = e.message; });
    });
    box.appendChild(clean); box.appendChild(note);
  }

  function doctorTab(doctor, box) {
    list(doctor.findings).forEach(function (f) {
      var c = el('div', 'card finding');
      c.appendChild(el('strong', null, '[' + (f.severity || '') + '] ' + (f.title || '')));
      c.appendChild(el('p', null, f.detail || ''));
      if (f.fix_action) c.appendChild(el('small', 'muted', f.fix_action));
      box.appendChild(c);
    });
  }

  function networkTab(doctor, box) {
    var n = doctor.network || {};
    box.appendChild(el('p', null, '最佳 DNS：' + (n.best_dns || '—') + '　最佳镜像：' + (n.best_mirror || '—')));
    list(n.dns_probes).concat(list(n.mirror_probes)).forEach(function (p) {
      box.appendChild(el('p', p.reachable ? 'ok' : 'bad', (p.name || p.address || '') + ' · ' + (p.reachable ? p.latency_ms + ' ms' : '不可达')));
    });
  }

  window.renderAutopilot = function (root) {
    var reload = function () { return window.renderAutopilot(root); };
    return Promise.all([call('/api/autopilot/status'), call('/api/autopilot/plan'), call('/api/autopilot/doctor')]).then(function (all) {
      var status = all[0] || {}, plan = all[1] || {}, doctor = all[2] || {};
      while (root.firstChild) root.removeChild(root.firstChild);
      var score = doctor.health_score === undefined || doctor.health_score === null ? 100 : Number(doctor.health_score);
      var head = el('div', 'row');
      head.appendChild(el('span', null, '硬件档位：' + (plan.hardware_tier || '—')));
      head.appendChild(el('span', null, '模型仓：' + (plan.best_vault || '—')));
      head.appendChild(el('span', null, '启动项 ' + (doctor.startup_count || 0) + ' · 浏览器扩展 ' + (doctor.extension_count || 0)));
      var s = el('strong', null, '健康分 ' + score);
      s.style.color = score >= 85 ? 'var(--ok)' : score >= 60 ? 'var(--warn)' : 'var(--bad)';
      head.appendChild(s);
      root.appendChild(head);
      var tabs = el('div', 'row'), body = el('div');
      [['存储', function () { storageTab(status, body, reload); }], ['体检', function () { doctorTab(doctor, body); }], ['网络', function () { networkTab(doctor, body); }]].forEach(function (t, i) {
        var b = el('button', null, t[0]);
        b.addEventListener('click', function () { while (body.firstChild) body.removeChild(body.firstChild); t[1](); });
        tabs.appendChild(b);
        if (i === 0) t[1]();
      });
      root.appendChild(tabs); root.appendChild(body);
    });
  };
})();
