// The Spaces view: the person's small single-page apps, each run from its stored page in a
// frame of its own that may run scripts and nothing else, with its state kept by the
// client through window messages, and changed by the model on request.
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h, api = T.api, clear = T.clear;

  var TEMPLATES = [['briefing', '📰 每日简报板'], ['kanban', '✅ 项目与任务看板'], ['assets', '⚡ 算力与资产追踪板'], ['custom', '✨ 一句话自由生成']];
  var SCHEDULES = [['always', '每天显示'], ['weekday', '仅工作日'], ['weekend', '仅周末']];
  var REMAKE_SYSTEM = 'You rewrite a small single-page web app. Answer with only one complete, self-contained HTML document ' +
    '(<!doctype html> ... </html>): inline styles and scripts only, no code fences, no outside links, scripts or fonts. ' +
    'Keep the state messages as they are: the page asks its parent with ' +
    'parent.postMessage({type:"tembra-space:get-state"},"*"), receives {type:"tembra-space:state",state} and saves with ' +
    'parent.postMessage({type:"tembra-space:set-state",state},"*").';

  // The space on show and its frame. Only that frame's state messages are answered: a page
  // of another space, or anything else that posts to this window, gets nothing.
  var shown = null;
  var chosen = null;

  function spacePath(id) { return '/api/spaces/' + encodeURIComponent(id); }

  window.addEventListener('message', function (e) {
    var d = e.data;
    if (!shown || !d || typeof d !== 'object' || typeof d.type !== 'string') return;
    if (!shown.frame.isConnected || e.source !== shown.frame.contentWindow) return;
    var id = shown.id, source = e.source;
    if (d.type === 'tembra-space:get-state') {
      api(spacePath(id) + '/state').then(function (doc) {
        var st = doc && doc.state && typeof doc.state === 'object' ? doc.state : {};
        source.postMessage({ type: 'tembra-space:state', state: st }, '*');
      }, function (err) { T.toast(err.message, 'bad'); });
    } else if (d.type === 'tembra-space:set-state') {
      var st = d.state && typeof d.state === 'object' ? d.state : {};
      api(spacePath(id) + '/state', { state: st }, 'PUT').catch(function (err) { T.toast(err.message, 'bad'); });
    }
  });

  function mark(s) {
    if (s.pinned) return '📌';
    if (s.schedule === 'weekday') return '工作日';
    if (s.schedule === 'weekend') return '周末';
    return '';
  }

  function create(mount, ctx, template, title) {
    T.ask('新建空间', [{ label: '空间名称', value: title }]).then(function (v) {
      if (!v) return;
      return api('/api/spaces', { name: v[0], template: template, pinned: true, schedule: 'always' }).then(function (r) {
        chosen = r && r.space ? r.space.id : null;
        draw(mount, ctx);
      });
    }).catch(function (e) { T.toast(e.message, 'bad'); });
  }

  function draw(mount, ctx) {
    shown = null;
    return api('/api/spaces').then(function (r) {
      if (!ctx.current()) return;
      clear(mount);
      var spaces = (r && r.spaces) || [];
      mount.appendChild(h('h1', null, 'AI 空间'));
      if (!spaces.length) {
        mount.appendChild(h('p', { class: 'muted' }, '空间是你自己的小应用：一个页面，数据留在这台电脑上。从一个模板开始：'));
        mount.appendChild(h('div', { class: 'cards templates' }, TEMPLATES.map(function (t) {
          return h('button', { class: 'card template', 'data-template': t[0], onclick: function () {
            create(mount, ctx, t[0], t[1].replace(/^\S+\s+/, ''));
          } }, t[1]);
        })));
        return;
      }
      var pick = spaces.filter(function (s) { return s.id === chosen; })[0] || spaces[0];
      var stage = h('section', { class: 'space-stage' });
      var list = h('nav', { class: 'space-list' }, spaces.map(function (s) {
        return h('a', { href: '#/spaces', class: s.id === pick.id ? 'active' : '', 'data-space': s.id, onclick: function (e) {
          e.preventDefault();
          chosen = s.id;
          Array.prototype.forEach.call(list.querySelectorAll('a'), function (a) { a.className = a === e.currentTarget ? 'active' : ''; });
          show(stage, mount, ctx, s.id);
        } }, h('span', null, s.icon || '✦'), h('span', { class: 'space-name' }, s.name), h('small', { class: 'space-mark' }, mark(s)));
      }), h('button', { onclick: function () { create(mount, ctx, 'custom', '我的个人空间'); } }, '+ 新建空间 (Space)'));
      mount.appendChild(h('div', { class: 'spaces' }, list, stage));
      return show(stage, mount, ctx, pick.id);
    });
  }

  function show(stage, mount, ctx, id) {
    shown = null;
    clear(stage).appendChild(h('p', { class: 'muted' }, '正在打开…'));
    return api(spacePath(id)).then(function (r) {
      if (!ctx.current() || chosen !== null && chosen !== id) return;
      var s = r.space, html = r.html || '';
      var update = function (body) {
        api(spacePath(id), body, 'PUT').then(function () { chosen = id; draw(mount, ctx); }, function (e) { T.toast(e.message, 'bad'); });
      };
      var schedule = h('select', { 'aria-label': '显示日程', onchange: function () { update({ schedule: schedule.value }); } },
        SCHEDULES.map(function (o) { return h('option', { value: o[0], selected: s.schedule === o[0] }, o[1]); }));
      var frameBox = h('div', { class: 'space-frame' });
      var setFrame = function (page) {
        var frame = T.previewFrame(page, { class: 'space-page', title: s.name });
        shown = { id: id, frame: frame };
        clear(frameBox).appendChild(frame);
      };
      var words = h('input', { placeholder: '想怎么改？例如：加一个按优先级排序的按钮' });
      var status = h('span', { class: 'muted remake-status' });
      var go = h('button', { class: 'primary' }, 'AI 改造');
      go.addEventListener('click', function () {
        var ask = words.value.trim();
        if (!ask) return;
        go.disabled = true; status.className = 'muted remake-status'; status.textContent = '改造中…';
        api('/v1/chat/completions', { model: 'auto', messages: [
          { role: 'system', content: REMAKE_SYSTEM },
          { role: 'user', content: 'Current HTML:\n' + html + '\n\nUser request:\n' + ask }] }).then(function (a) {
          var page = pageOf(answerText(a));
          if (!page || page.length < 40) throw new Error('模型未返回有效 HTML');
          return api(spacePath(id), { html: page }, 'PUT').then(function () {
            html = page; setFrame(page); words.value = '';
            status.textContent = '已更新并保存';
          });
        }).catch(function (e) {
          status.className = 'error-line remake-status'; status.textContent = '改造失败：' + e.message;
        }).then(function () { go.disabled = false; });
      });
      clear(stage);
      stage.appendChild(h('div', { class: 'row space-bar' }, h('strong', null, (s.icon || '✦') + ' ' + s.name), schedule,
        h('button', { onclick: function () { update({ pinned: !s.pinned }); } }, s.pinned ? '取消置顶' : '置顶'),
        h('button', { onclick: function () {
          if (!window.confirm('确定删除空间「' + s.name + '」？')) return;
          api(spacePath(id), undefined, 'DELETE').then(function () { chosen = null; draw(mount, ctx); }, function (e) { T.toast(e.message, 'bad'); });
        } }, '删除')));
      stage.appendChild(frameBox);
      stage.appendChild(h('div', { class: 'row remake' }, words, go, status));
      setFrame(html);
    });
  }

  function answerText(a) {
    var c = a && a.choices && a.choices[0] && a.choices[0].message ? a.choices[0].message.content : '';
    return typeof c === 'string' ? c : '';
  }

  // The first whole document of the answer: from "<!doctype html" (else "<html") to "</html>".
  function pageOf(text) {
    var lower = text.toLowerCase();
    var start = lower.indexOf('<!doctype html');
    if (start < 0) start = lower.indexOf('<html');
    if (start < 0) return '';
    var end = lower.indexOf('</html>', start);
    if (end < 0) return '';
    return text.slice(start, end + 7).trim();
  }

  T.view('spaces', function (mount, ctx) {
    chosen = null;
    return draw(mount, ctx);
  });
})();
