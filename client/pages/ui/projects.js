// The Projects view: the inbox of the agents' briefings and approvals that the hive keeps,
// and the person's projects with their instructions and routines, run here on request or
// handed to the hive.
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h, api = T.api, clear = T.clear;

  // A failing inbox call counts as an empty list.
  function list(path, key) {
    return api(path).then(function (r) { return r && Array.isArray(r[key]) ? r[key] : []; }, function () { return []; });
  }
  function fail(e) { T.toast(e.message, 'bad'); }

  function inbox(briefings, approvals, redraw) {
    var box = h('section', { class: 'card inbox' }, h('h2', null, '收件箱'));
    approvals.forEach(function (a) {
      var resolve = function (ok) {
        // The same route takes the Bots view's {"decision"}; the hive reads either form.
        api('/api/hive/approvals/' + encodeURIComponent(a.id) + '/resolve',
          { approved: ok, note: ok ? 'owner approved' : 'owner rejected' }).then(redraw, fail);
      };
      box.appendChild(h('div', { class: 'approval', 'data-approval': a.id },
        h('strong', null, '⚠ 待审批敏感操作 · ' + (a.tool || '')),
        h('p', null, a.summary || a.target || '', a.cost ? ' (预计 ' + a.cost + ' 积分)' : ''),
        h('div', { class: 'row' }, h('button', { class: 'primary', onclick: function () { resolve(true); } }, '同意'),
          h('button', { onclick: function () { resolve(false); } }, '拒绝'))));
    });
    briefings.forEach(function (b) {
      box.appendChild(h('div', { class: 'briefing', 'data-briefing': b.id },
        h('strong', null, '✦ ' + (b.title || '')), h('p', null, b.summary || ''),
        h('button', { onclick: function () { api('/api/hive/briefings/' + encodeURIComponent(b.id) + '/read', {}).then(redraw, fail); } }, '已读')));
    });
    if (!approvals.length && !briefings.length) box.appendChild(h('p', { class: 'muted' }, '暂无未读云端简报或待审批操作。'));
    return box;
  }

  function answerText(a) {
    var c = a && a.choices && a.choices[0] && a.choices[0].message ? a.choices[0].message.content : '';
    return typeof c === 'string' ? c : '';
  }

  function projectCard(p, redraw) {
    var routines = Array.isArray(p.routines) ? p.routines : [];
    var result = h('p', { class: 'run-result' });
    var run = function (r, btn) {
      var messages = [];
      if (p.instructions) messages.push({ role: 'system', content: p.instructions });
      messages.push({ role: 'user', content: r.prompt || '' });
      btn.disabled = true; result.className = 'run-result muted'; result.textContent = '运行中…';
      api('/v1/chat/completions', { model: 'auto', messages: messages }).then(function (a) {
        result.className = 'run-result'; result.textContent = '执行结果：' + answerText(a).slice(0, 280);
      }, function (e) {
        result.className = 'run-result error-line'; result.textContent = '执行失败：' + e.message;
      }).then(function () { btn.disabled = false; });
    };
    return h('div', { class: 'card project', 'data-project': p.id },
      h('div', { class: 'row' }, h('strong', null, '📁 ' + p.name),
        h('button', { onclick: function () {
          if (!window.confirm('确定删除项目「' + p.name + '」？')) return;
          api('/api/projects/' + encodeURIComponent(p.id), undefined, 'DELETE').then(redraw, fail);
        } }, '删除')),
      h('p', { class: 'muted' }, p.instructions || '未设置项目指令'),
      h('ul', null, routines.map(function (r) {
        var btn = h('button', null, '立即运行');
        btn.addEventListener('click', function () { run(r, btn); });
        return h('li', { 'data-routine': r.id }, '⏰ ' + r.name + ' (' + (r.schedule || 'manual') + ') ', btn);
      })),
      h('p', null, '例行任务 (Routines): ' + routines.length),
      h('div', { class: 'row' },
        h('button', { onclick: function () {
          T.ask('添加例行任务', [{ label: '例行任务名称', value: '每日巡检' }, { label: '要做什么', value: '帮我汇总今日关键动态', multiline: true }]).then(function (v) {
            if (!v) return;
            var next = routines.concat([{ id: 'r-' + Date.now(), name: v[0], schedule: 'daily 09:00', prompt: v[1], enabled: true }]);
            api('/api/projects/' + encodeURIComponent(p.id), { routines: next }, 'PUT').then(redraw, fail);
          });
        } }, '+ 添加例行任务'),
        h('button', { onclick: function () {
          window.open('/console/hive?text=' + encodeURIComponent((p.instructions || '') + '\n' + p.name), '_blank');
        } }, '在蜂巢执行')),
      result);
  }

  function draw(mount, ctx) {
    var redraw = function () { return draw(mount, ctx); };
    return Promise.all([list('/api/hive/briefings', 'briefings'), list('/api/hive/approvals', 'approvals'), api('/api/projects')]).then(function (all) {
      if (!ctx.current()) return;
      var projects = (all[2] && all[2].projects) || [];
      clear(mount);
      mount.appendChild(h('h1', null, '项目'));
      mount.appendChild(inbox(all[0], all[1], redraw));
      mount.appendChild(h('div', { class: 'row' }, h('h2', null, '我的项目'), h('button', { class: 'primary', onclick: function () {
        T.ask('新建项目', [{ label: '项目名称', value: '我的工作项目' }, { label: '项目指令（给模型的长期要求）', value: '回答简洁、给出可执行步骤', multiline: true }]).then(function (v) {
          if (!v) return;
          api('/api/projects', { name: v[0], instructions: v[1] }).then(redraw, fail);
        });
      } }, '+ 新建项目')));
      if (!projects.length) mount.appendChild(h('p', { class: 'muted' }, '还没有项目。'));
      projects.forEach(function (p) { mount.appendChild(projectCard(p, redraw)); });
    });
  }

  T.view('projects', draw);
})();
