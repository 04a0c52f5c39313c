// The command palette (Ctrl+K or Cmd+K) and `tembraToast`, the page's short notices.
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h;

  window.tembraToast = function (message, kind) {
    var el = h('div', { class: 'toast' + (kind ? ' ' + kind : ''), role: 'status' }, String(message));
    document.body.appendChild(el);
    setTimeout(function () {
      el.classList.add('fade');
      setTimeout(function () { el.remove(); }, 220);
    }, 2600);
  };

  var go = function (to) { return function () { location.assign(to); }; };
  var COMMANDS = [
    { id: 'chat', title: '聊天', hint: '打开聊天', run: go('/chat/') },
    { id: 'imagine', title: 'Imagine', hint: '画图和视频', run: go('#/imagine') },
    { id: 'build', title: '搭建', hint: '做一个小应用', run: go('#/build') },
    { id: 'spaces', title: 'AI 空间', hint: '资料和对话放在一起', run: go('#/spaces') },
    { id: 'voice', title: '语音对话', hint: '说话聊天', run: go('#/voice') },
    { id: 'projects', title: '项目', hint: '项目和文件', run: go('#/projects') },
    { id: 'bots', title: 'Bots', hint: '机器人', run: go('#/bots') },
    { id: 'agents', title: '智能体市场', hint: '现成的智能体', run: go('/console/agents') },
    { id: 'local', title: '本机与智能管家', hint: '本机模型', run: go('#/local') },
    { id: 'share', title: '共享 GPU 算力', hint: '用空闲显卡赚积分', run: go('#/share') },
    { id: 'start', title: '开始使用', hint: '上手指南', run: go('#/start') },
    { id: 'account', title: '账户与积分', hint: '密钥、设置和积分', run: go('#/account') },
    { id: 'feedback', title: '意见反馈', hint: '告诉我们哪里不好用', run: function () { window.open(T.feedback, '_blank', 'noopener'); } },
  ];

  var back = null;
  function close() { if (back) { back.remove(); back = null; } }
  function open() {
    if (back) return;
    var input = h('input', { placeholder: '搜索命令或页面…', 'aria-label': '搜索命令或页面' });
    var list = h('ul', { role: 'listbox' });
    var shown = [];
    var sel = 0;
    var paint = function () {
      var q = input.value.trim().toLowerCase();
      shown = COMMANDS.filter(function (c) { return !q || (c.title + ' ' + c.hint + ' ' + c.id).toLowerCase().indexOf(q) >= 0; });
      sel = Math.min(sel, Math.max(shown.length - 1, 0));
      T.clear(list);
      if (!shown.length) { list.appendChild(h('li', { class: 'empty' }, '没有匹配的命令或页面')); return; }
      shown.forEach(function (c, i) {
        list.appendChild(h('li', { class: i === sel ? 'sel' : '', 'data-id': c.id, onclick: function () { run(c); } }, h('span', null, c.title), h('small', null, c.hint)));
      });
    };
    var run = function (c) { close(); c.run(); };
    input.addEventListener('input', function () { sel = 0; paint(); });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'ArrowDown') { sel = Math.min(sel + 1, shown.length - 1); paint(); e.preventDefault(); }
      else if (e.key === 'ArrowUp') { sel = Math.max(sel - 1, 0); paint(); e.preventDefault(); }
      else if (e.key === 'Enter' && shown[sel]) { run(shown[sel]); e.preventDefault(); }
    });
    back = h('div', { class: 'cmdk-back', onclick: function (e) { if (e.target === back) close(); } },
      h('div', { class: 'cmdk', role: 'dialog', 'aria-label': '命令面板' }, input, list));
    document.body.appendChild(back);
    paint();
    input.focus();
  }
  window.tembraPalette = open;

  document.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) { e.preventDefault(); if (back) close(); else open(); }
    else if (e.key === 'Escape') close();
  });
})();
