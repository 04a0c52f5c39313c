// The main page shell: calls to the local server, drawing by the address fragment, the
// sidebar, top bar, banner, sharing chip and balance, and the sign-in, consent, sharing,
// coding-tool and account views. Every element is built from nodes and text and styled
// through the style object, so the server's content policy holds.
(function () {
  'use strict';

  var FEEDBACK_URL = (document.querySelector('meta[name="tembra-feedback"]') || {}).content || '';
  var PRODUCT_CN = '坦布拉';

  // ---- elements ----
  function h(tag, props) {
    var el = document.createElement(tag);
    var kids = Array.prototype.slice.call(arguments, 2);
    if (props) {
      Object.keys(props).forEach(function (k) {
        var v = props[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'class') el.className = v;
        else if (k === 'style') Object.assign(el.style, v);
        else if (k.slice(0, 2) === 'on') el.addEventListener(k.slice(2), v);
        else if (k in el && k !== 'list') el[k] = v;
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    append(el, kids);
    return el;
  }
  function append(el, kids) {
    kids.forEach(function (c) {
      if (c === undefined || c === null || c === false) return;
      if (Array.isArray(c)) append(el, c);
      else el.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    });
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }
  function $(id) { return document.getElementById(id); }

  // ---- calls ----
  var V1_WORDS = { 401: '密钥无效或已停用，请重新登录', 429: '请求太频繁，稍等一会儿再试', 502: '平台暂时连不上，稍后重试', 503: '平台暂时连不上，稍后重试', 504: '平台暂时连不上，稍后重试' };
  function api(path, body, method) {
    var init = { method: method || (body === undefined ? 'GET' : 'POST'), headers: { 'X-Tamsel': '1' } };
    if (body !== undefined) { init.body = JSON.stringify(body); init.headers['Content-Type'] = 'application/json'; }
    return fetch(path, init).catch(function () {
      var e = new Error('连不上，请检查网络后重试。'); e.status = 0; throw e;
    }).then(function (r) {
      return r.text().then(function (text) {
        var data = text;
        try { data = JSON.parse(text); } catch (_) { /* text stays */ }
        if (r.ok) return data;
        var msg = '';
        if (data && typeof data === 'object') {
          if (data.error && typeof data.error === 'object' && data.error.message) msg = data.error.message;
          else if (typeof data.error === 'string') msg = data.error;
        }
        if (!msg) msg = text.trim() || ('请求没有成功（状态码 ' + r.status + '）');
        if (path.indexOf('/v1/') === 0 && V1_WORDS[r.status]) msg = V1_WORDS[r.status] + '（' + r.status + '：' + msg + '）';
        var e = new Error(msg); e.status = r.status; throw e;
      });
    });
  }
  function apiText(path) {
    return fetch(path, { headers: { 'X-Tamsel': '1' } }).then(function (r) {
      return r.text().then(function (t) { if (!r.ok) throw new Error(t.trim() || ('请求没有成功（状态码 ' + r.status + '）')); return t; });
    });
  }

  // ---- error reports ----
  var reported = new Set();
  var reports = 0;
  function report(code, message, stack) {
    message = String(message || '');
    if (message.length < 4 || reports >= 5) return;
    var key = code + '|' + message.slice(0, 120);
    if (reported.has(key)) return;
    reported.add(key);
    reports += 1;
    var route = location.hash || location.pathname || '/';
    fetch('/api/client-error', {
      method: 'POST', headers: { 'X-Tamsel': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ component: 'client-ui', severity: 'error', code: code, message: message.slice(0, 500), stack: String(stack || '').slice(0, 2000), route: route }),
    }).catch(function () {});
  }
  window.addEventListener('error', function (e) {
    var stack = e.error && e.error.stack ? e.error.stack : (e.filename || '') + ':' + (e.lineno || 0) + ':' + (e.colno || 0);
    report('JS_ERROR', e.message, stack);
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    report('JS_UNHANDLED_REJECTION', r && r.message ? r.message : String(r), r && r.stack ? r.stack : '');
  });

  // ---- shared pieces ----
  function copyButton(getText) {
    return h('button', { onclick: function () {
      var t = getText();
      (navigator.clipboard ? navigator.clipboard.writeText(t) : Promise.reject()).then(function () { toast('已复制'); }, function () { toast('复制失败，请手动选择复制', 'bad'); });
    } }, '复制');
  }
  function toast(msg, kind) { if (window.tembraToast) window.tembraToast(msg, kind); }
  // The pages' own question dialog: one field per entry ({label, value, multiline}), 确定
  // and 取消. Resolves to the values, or null when cancelled (取消, Esc or a click beside
  // it); focus goes back where it came from.
  function ask(title, fields) {
    return new Promise(function (resolve) {
      var from = document.activeElement;
      var inputs = fields.map(function (f) {
        var el = f.multiline ? h('textarea', { rows: 3 }) : h('input', { type: 'text' });
        el.value = f.value || '';
        return el;
      });
      var back;
      function done(v) {
        document.removeEventListener('keydown', onKey, true);
        if (back.parentNode) back.parentNode.removeChild(back);
        if (from && from.isConnected && from.focus) from.focus();
        resolve(v);
      }
      function onKey(e) { if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); done(null); } }
      var form = h('form', { onsubmit: function (e) { e.preventDefault(); done(inputs.map(function (i) { return i.value; })); } },
        h('h2', null, title),
        fields.map(function (f, i) { return h('label', null, f.label, inputs[i]); }),
        h('div', { class: 'row' }, h('button', { class: 'primary', type: 'submit' }, '确定'), h('button', { type: 'button', onclick: function () { done(null); } }, '取消')));
      back = h('div', { class: 'bots-dialog ask-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title, onclick: function (e) { if (e.target === back) done(null); } },
        h('div', { class: 'card' }, form));
      document.addEventListener('keydown', onKey, true);
      document.body.appendChild(back);
      inputs[0].focus();
      inputs[0].select();
    });
  }
  function errLine(msg) { return h('p', { class: 'error-line' }, msg); }
  function gb(n) { return (Number(n) || 0).toFixed(1); }
  function busy(btn, text, work) {
    var old = btn.textContent;
    btn.disabled = true; btn.textContent = text;
    return work().finally(function () { btn.disabled = false; btn.textContent = old; });
  }

  var SIGNIN_WORDS = [
    [['wait a minute'], '刚发过验证码，请等一分钟再试。'],
    [['code is wrong or expired', 'the code is wrong'], '验证码不对或已过期，请重新获取。'],
    [['code has expired'], '验证码已过期，请重新获取。'],
    [['too many wrong codes'], '输错的次数太多了，请重新获取验证码。'],
    [['valid e-mail address'], '邮箱地址不对。'],
    [['e-mail address and its code'], '请把邮箱和验证码都填上。'],
    [['an e-mail address is needed'], '请先填上邮箱地址。'],
    [['most machines'], '这个账户的机器数已到上限，请先移除一台。'],
    [['merged into another'], '这个账户已并入另一个账户，请用那个账户的邮箱。'],
    [['already has its key', 'already signed in'], '这台电脑已经登录过了。'],
    [['free trials are all taken', 'free trials are used up'], '今天的免费体验名额发完了，请用邮箱开始，或明天再试。'],
    [['has had its free trials'], '这个网络今天已经领过免费体验了，请用邮箱开始，或明天再试。'],
    [['does not offer free trials'], '这个平台没有开放免费体验，请用邮箱开始。'],
    [['check took too long', 'challenge has expired'], '准备的时间太长了，请再点一次。'],
    [['cannot reach the platform'], '连不上平台，请检查网络后重试。'],
  ];
  function signinWords(message) {
    message = String(message || '');
    for (var i = 0; i < SIGNIN_WORDS.length; i++) {
      if (SIGNIN_WORDS[i][0].some(function (k) { return message.indexOf(k) >= 0; })) return SIGNIN_WORDS[i][1];
    }
    return message;
  }

  // ---- drawing ----
  var state = null;
  var drawing = 0;
  var refreshTimer = null;
  var openGroups = new Set();
  var views = {};
  var BUILT_IN = ['start', 'spaces', 'projects', 'voice', 'bots', 'imagine', 'build', 'local', 'models', 'code', 'share', 'account'];
  var LEAVE = { chat: '/chat/', works: '/#/imagine#works', hive: '/console/hive', market: '/console/agents', feedback: FEEDBACK_URL };

  function fragmentName() {
    var f = location.hash.replace(/^#\/?/, '');
    var name = f.split('/')[0].split('#')[0].split('?')[0];
    if (!name) return 'chat';
    if (name === 'image' || name === 'video') return 'imagine';
    return name;
  }
  function leave(to) { location.assign(to || '/chat/'); }

  // The first view's state is asked for as this script runs, while the scripts after it
  // still load, not once the whole document is read; the first drawing takes it.
  var firstState = api('/api/state');
  firstState.catch(function () { /* the first drawing shows it */ });
  function render() {
    var n = ++drawing;
    var current = function () { return n === drawing; };
    if (refreshTimer) { clearInterval(refreshTimer); refreshTimer = null; }
    var asked = firstState || api('/api/state');
    firstState = null;
    return asked.then(function (s) {
      if (!current()) return;
      state = s;
      var name = fragmentName();
      var main = $('main');
      if (!s.signed_in) {
        showChrome(false);
        if (name === 'local' || name === 'models') return drawView(name, n, true);
        return drawWelcome(clear(main), n);
      }
      if (!s.consent_current) { showChrome(false); return drawConsent(clear(main), true); }
      if (BUILT_IN.indexOf(name) < 0) return leave(LEAVE[name] || '/chat/');
      showChrome(true);
      paintSidebar(name); paintBanner(); paintChip(); paintBalance(n);
      refreshTimer = setInterval(function () {
        api('/api/state').then(function (s2) { if (!current()) return; state = s2; paintChip(); paintBalance(n); }).catch(function () {});
      }, 15000);
      return drawView(name, n, false);
    }).catch(function (e) {
      if (!current()) return;
      showChrome(false);
      clear($('main')).appendChild(errLine('客户端没有响应：' + e.message));
    });
  }

  function drawView(name, n, alone) {
    var main = clear($('main'));
    main.className = 'main';
    var mount = h('section', { class: 'view', 'data-view': name, id: 'view-' + name });
    if (alone) main.appendChild(h('p', null, h('a', { href: '#/' }, '← 返回')));
    main.appendChild(mount);
    var ctx = { h: h, api: api, mount: mount, state: state, models: Tembra.models, balance: Tembra.balance, current: function () { return n === drawing; } };
    var own = { code: drawCode, share: drawShare, account: drawAccount, local: drawLocal, models: drawModels };
    var draw = own[name] || views[name];
    if (!draw) { mount.appendChild(h('p', { class: 'muted' }, '这个页面还在准备中。')); return; }
    return Promise.resolve(draw(mount, ctx)).catch(function (e) { if (ctx.current()) mount.appendChild(errLine(e.message)); });
  }

  function showChrome(on) {
    $('sidebar').hidden = !on; $('topbar').hidden = !on;
    $('shell').classList.toggle('no-side', !on);
    if (!on) $('banner').hidden = true;
  }

  // ---- sidebar and top bar ----
  function navLink(icon, text, href, active, attrs) {
    return h('a', Object.assign({ href: href, class: active ? 'active' : '' }, attrs || {}), h('span', null, icon), h('span', null, text));
  }
  function paintSidebar(name) {
    var side = clear($('sidebar'));
    var who = state.email || state.tenant || state.account || PRODUCT_CN;
    var drawer = h('div', { class: 'drawer', hidden: true },
      h('a', { href: '#/voice' }, '◎  语音对话'), h('a', { href: '#/local' }, '⛨  本机与智能管家'),
      h('a', { href: '#/share' }, '◈  共享 GPU 算力'), h('a', { href: '#/account' }, '◉  账户与积分'),
      h('a', { href: FEEDBACK_URL, target: '_blank', rel: 'noopener' }, '✎  意见反馈'));
    side.appendChild(h('div', { class: 'side-head' },
      h('div', { class: 'brand' }, h('img', { src: '/logo.svg', alt: '' }), 'Tembra'),
      h('div', null,
        h('button', { title: '搜索', 'aria-label': '搜索', onclick: function () { if (window.tembraPalette) window.tembraPalette(); } }, '⌕'),
        h('button', { title: '收起', 'aria-label': '收起', onclick: function () { $('shell').classList.add('collapsed'); $('shell').classList.remove('open'); } }, '«'))));
    side.appendChild(h('nav', { class: 'nav' },
      navLink('🖼', 'Imagine', '#/imagine', name === 'imagine'),
      navLink('◫', '照片库', '/#/imagine#works', false),
      h('div', { class: 'nav-group' }, '机器人'),
      navLink('⬡', '智能体市场', '/console/agents', false),
      navLink('◎', 'Bots / 新 Bot', '#/bots', name === 'bots'),
      h('div', { class: 'nav-group' }, '项目'),
      navLink('▤', 'AI 空间', '#/spaces', name === 'spaces'),
      navLink('📁', '项目', '#/projects', name === 'projects'),
      navLink('⚡', '搭建', '#/build', name === 'build')));
    side.appendChild(h('a', { class: 'pill', href: '/chat/' }, '新建聊天'));
    side.appendChild(drawer);
    side.appendChild(h('div', { class: 'row' },
      h('a', { class: 'person', href: '#/account' }, h('span', { class: 'avatar' }, who.charAt(0).toUpperCase()),
        h('span', null, who, h('small', { id: 'side-balance' }))),
      h('button', { title: '应用', 'aria-label': '应用', onclick: function () { drawer.hidden = !drawer.hidden; } }, '⋯')));
    var top = clear($('topbar'));
    top.appendChild(h('button', { class: 'expand', title: '展开侧栏', onclick: function () {
      var shell = $('shell');
      if (window.matchMedia('(max-width: 820px)').matches) shell.classList.toggle('open');
      else shell.classList.remove('collapsed');
    } }, '☰'));
    top.appendChild(h('span', { id: 'balance', class: 'muted' }));
    top.appendChild(h('a', { id: 'chip', class: 'chip', href: '#/share' }));
    top.appendChild(h('a', { class: 'link', href: '#/bots' }, '◎ Tembra Bot'));
    top.appendChild(h('a', { class: 'link', href: '/chat/' }, '◌ 聊天'));
  }

  var SHARE_WORDS = { off: '未共享', 'no-gpu': '没有可用 GPU', preparing: '准备中', waiting: '等待空闲', running: '共享中', own: '只跑我的模型', error: '出错' };
  function shareState() { return (state && state.share && state.share.state) || 'off'; }
  function paintChip() {
    var chip = $('chip');
    if (!chip) return;
    var st = shareState();
    chip.textContent = 'GPU：' + (SHARE_WORDS[st] || st);
    chip.className = 'chip ' + st;
  }

  var lastBalance = null;
  function paintBalance(n) {
    api('/v1/account').then(function (a) {
      if (n !== drawing) return;
      lastBalance = a;
      setBalance(a && a.billing === true ? '积分 ' + (Number(a.available) || 0).toFixed(1) : '');
    }, function (e) {
      if (n !== drawing) return;
      lastBalance = null;
      setBalance(e.status === 401 ? '' : '连不上平台');
    });
  }
  function setBalance(text) {
    ['balance', 'side-balance'].forEach(function (id) { if ($(id)) { $(id).textContent = text; $(id).dataset.painted = '1'; } });
  }

  function paintBanner() {
    var b = clear($('banner'));
    var u = (state && state.update) || {};
    var fail = function (btn, text) { return function (e) { btn.disabled = false; btn.textContent = text; b.appendChild(document.createTextNode(' 失败：' + e.message)); }; };
    if (u.successor) {
      var s = u.successor;
      var name = (s.title || s.name || '') + ' ' + (s.version || '');
      var started = function () { clear(b).appendChild(document.createTextNode(name + ' 已经打开，这个页面可以关掉了。')); };
      if (s.started) started();
      else {
        var btn = h('button', { class: 'primary', onclick: function () {
          btn.disabled = true; btn.textContent = '下载并校验中…';
          api('/api/update/migrate', {}).then(started, fail(btn, '换到桌面应用'));
        } }, '换到桌面应用');
        append(b, [h('span', null, '客户端换成了桌面应用 ' + name + '：有自己的窗口和托盘图标，账户、密钥和设置都保留。' + (s.notes || '')), btn]);
      }
    } else if (u.staged) {
      b.appendChild(document.createTextNode('新版本 ' + (u.version || '') + ' 已安装，关闭并重新打开客户端后生效。'));
    } else if (u.available) {
      var up = h('button', { class: 'primary', onclick: function () {
        up.disabled = true;
        api('/api/update/apply', {}).then(function () { return api('/api/state'); }).then(function (s2) { state = s2; paintBanner(); }, fail(up, '更新'));
      } }, '更新');
      append(b, [h('span', null, '有新版本 ' + (u.version || '') + (u.notes ? '：' + u.notes : '')), up]);
    }
    b.hidden = !b.firstChild;
  }

  // ---- welcome ----
  function onEnter(input, btn) { input.addEventListener('keydown', function (e) { if (e.key === 'Enter') btn.click(); }); }

  // The e-mail flow: welcome view and the trial account's "保存账户".
  function emailFlow(buttonText) {
    var box = h('div', { class: 'way' });
    var email = h('input', { type: 'email', placeholder: '你的邮箱', autocomplete: 'email' });
    var msg = h('p', { class: 'error-line' });
    var sent = h('div', { hidden: true });
    var send = h('button', { class: 'primary big' }, buttonText);
    var timer = null;
    var countdown = function () {
      var left = 60;
      clearInterval(timer);
      send.disabled = true; send.textContent = '重新发送（' + left + '）';
      timer = setInterval(function () {
        left -= 1;
        if (left > 0) { send.textContent = '重新发送（' + left + '）'; return; }
        clearInterval(timer); send.disabled = false; send.textContent = '重新发送';
      }, 1000);
    };
    var code = h('input', { placeholder: '输入 6 位验证码', inputmode: 'numeric', maxlength: 6 });
    var verify = h('button', { class: 'primary' }, '验证并开始');
    var note = h('p', { class: 'muted' });
    send.addEventListener('click', function () {
      msg.textContent = '';
      var address = email.value.trim();
      api('/api/account/code', { email: address }).then(function () {
        note.textContent = '验证码已发到 ' + address + '（如未收到请查看垃圾箱）';
        sent.hidden = false; code.focus(); countdown();
      }, function (e) { msg.textContent = signinWords(e.message); });
    });
    verify.addEventListener('click', function () {
      msg.textContent = '';
      busy(verify, '验证中…', function () {
        return api('/api/account/install', { email: email.value.trim(), code: code.value.trim() }).then(render, function (e) { msg.textContent = signinWords(e.message); });
      });
    });
    onEnter(email, send); onEnter(code, verify);
    append(sent, [note, h('div', { class: 'row' }, code, verify)]);
    append(box, [h('div', { class: 'field' }, email), send, sent, msg]);
    return box;
  }

  var INVITE = /invite=(inv-[0-9a-f]{32})/;
  function drawWelcome(main, n) {
    var invite = '';
    var m = INVITE.exec(location.hash);
    if (m) { invite = m[1]; history.replaceState(null, '', location.pathname + location.search); }
    var msg = h('p', { class: 'error-line' });
    var trial = h('button', { class: 'big' }, '先试用（免注册）');
    trial.addEventListener('click', function () {
      msg.textContent = '';
      busy(trial, '正在准备体验账户…', function () {
        return api('/api/trial', {}).then(render, function (e) { msg.textContent = signinWords(e.message); });
      });
    });
    var localWay = h('div', { class: 'way' }, h('a', { href: '#/local' }, '不联网也能用（本机模型）'));
    api('/api/localmodels').then(function (r) {
      var ready = (r && (r.models || r) || []);
      if (n === drawing && Array.isArray(ready) && ready.some(function (x) { return x && (x.ready || x.state === 'ready'); })) {
        append(localWay, ['　', h('a', { href: '/chat/' }, '用本机模型聊天')]);
      }
    }, function () {});
    var pop = h('div', { class: 'card pop', hidden: true },
      h('p', null, '用邮箱继续：收一封验证码邮件，账户和积分在各台电脑上通用。'),
      h('p', null, '先试用：马上得到一个体验账户，以后可以用邮箱保存。'),
      h('p', null, '本机模型：不联网，在这台电脑上跑开源模型。'));
    var helpBtn = h('button', { 'aria-label': '帮助', onclick: function () { pop.hidden = !pop.hidden; } }, '?');

    var inviteIn = h('input', { placeholder: '邀请码（inv-…）或体验密钥', value: invite });
    var accountIn = h('input', { placeholder: '账户名' });
    var signup = h('button', null, '注册');
    signup.addEventListener('click', function () {
      api('/api/signup', { invite_code: inviteIn.value.trim(), account: accountIn.value.trim() }).then(function (r) {
        if (r && r.recovery_code) showRecovery('注册成功', accountIn.value.trim(), r.recovery_code, render);
        else render();
      }, function (e) { msg.textContent = signinWords(e.message); });
    });
    var keyIn = h('input', { placeholder: 'sk-tam-…' });
    var signin = h('button', null, '用密钥登录');
    signin.addEventListener('click', function () {
      api('/api/signin', { api_key: keyIn.value.trim() }).then(render, function (e) { msg.textContent = signinWords(e.message); });
    });
    var gwIn = h('input', { placeholder: 'https://…', value: state.gateway || '' });
    var gwBtn = h('button', null, '保存平台地址');
    gwBtn.addEventListener('click', function () {
      api('/api/gateway', { gateway: gwIn.value.trim() }).then(function () { toast('已保存'); return render(); }, function (e) { msg.textContent = e.message; });
    });
    onEnter(inviteIn, signup); onEnter(accountIn, signup); onEnter(keyIn, signin); onEnter(gwIn, gwBtn);
    var other = h('details', { open: !!invite },
      h('summary', null, '其他方式：邀请码、API 密钥、平台地址'),
      h('div', { class: 'row' }, inviteIn, accountIn, signup),
      h('div', { class: 'row' }, keyIn, signin, h('a', { href: '#', onclick: function (e) { e.preventDefault(); drawRecover(clear($('main'))); } }, '用找回码找回账户')),
      h('div', { class: 'row' }, gwIn, gwBtn));

    append(main, [h('div', { class: 'welcome' },
      h('div', { class: 'row', style: { justifyContent: 'space-between' } },
        h('img', { class: 'logo', src: '/logo.svg', alt: 'Tembra' }), h('span', { class: 'help' }, helpBtn, pop)),
      h('h1', null, '欢迎使用 Tembra'),
      h('p', { class: 'muted' }, '聊天、画图、写代码，用全网分布式的 GPU，或者你自己的电脑。'),
      emailFlow('用邮箱继续'),
      h('div', { class: 'way' }, trial),
      localWay, msg, other)]);
  }

  function showRecovery(title, account, code, then) {
    var main = clear($('main'));
    showChrome(false);
    append(main, [h('div', { class: 'welcome' }, h('h1', null, title),
      h('p', null, '请把账户名和找回码保存好，它们只显示这一次。换电脑或丢了密钥时靠它找回账户。'),
      h('table', null, h('tr', null, h('th', null, '账户名'), h('td', null, account)), h('tr', null, h('th', null, '找回码'), h('td', null, h('code', null, code)))),
      h('div', { class: 'row' }, copyButton(function () { return '账户名：' + account + '\n找回码：' + code; }),
        h('button', { class: 'primary', onclick: function () { then(); } }, '我已经保存好了')))]);
  }

  function drawRecover(main) {
    var acct = h('input', { placeholder: '账户名' });
    var code = h('input', { placeholder: 'rc-…' });
    var msg = h('p', { class: 'error-line' });
    var go = h('button', { class: 'primary' }, '找回');
    go.addEventListener('click', function () {
      api('/api/recover', { account: acct.value.trim(), code: code.value.trim() }).then(function (r) {
        showRecovery('账户已找回', acct.value.trim(), r.recovery_code, render);
      }, function (e) { msg.textContent = signinWords(e.message); });
    });
    append(main, [h('div', { class: 'welcome' }, h('p', null, h('a', { href: '#/', onclick: function (e) { e.preventDefault(); render(); } }, '← 返回')),
      h('h1', null, '找回账户'), h('div', { class: 'field' }, acct, code), go, msg)]);
  }

  // ---- consent and sharing ----
  var ROLE_WORDS = { chat: '聊天', embed: '向量嵌入', embedding: '向量嵌入', image: '图片', video: '视频', asr: '语音转文字', stt: '语音转文字' };
  function gpuList(gpus) {
    if (!gpus || !gpus.length) return h('p', { class: 'muted' }, '没有检测到显卡。');
    return h('ul', null, gpus.map(function (g) {
      var mem = g.vendor === 'nvidia' && g.vram_gib ? '（' + g.vram_gib + ' GB）' : '';
      var ok = [], derived = [];
      (g.roles || []).forEach(function (r) {
        if (!r.allowed) return;
        var w = ROLE_WORDS[r.role] || r.role;
        if (r.state === 'ok') ok.push(w);
        else if (r.state === 'derived') derived.push(w);
      });
      var expect = ok.length || derived.length
        ? [ok.length ? '已验证：' + ok.join('、') : '', derived.length ? ' 预计可做（以测速为准）：' + derived.join('、') : ''].join('')
        : '这类显卡暂时不分配任务，等测速后再定。';
      return h('li', null, (g.name || 'GPU') + mem + (g.class ? ' · ' + g.class : '') + ' — ' + expect);
    }));
  }

  function consentFields(values) {
    var num = function (v, attrs) { return h('input', Object.assign({ type: 'number', value: v === undefined || v === null ? '' : v }, attrs)); };
    var box = function (v) { return h('input', { type: 'checkbox', checked: !!v }); };
    var f = {
      share: box(values.share), idle_only: box(values.idle_only),
      idle_minutes: num(values.idle_minutes, { min: 1, max: 1440 }),
      share_vram_gib: num(values.share_vram_gib, { min: 0, step: 0.5 }),
      max_disk_gib: num(values.max_disk_gib, { min: 1 }),
      share_search: box(values.share_search), share_cpu: box(values.share_cpu),
      cpu_threads: num(values.cpu_threads, { min: 0 }),
    };
    var label = function (input, text) { return h('label', { class: 'row' }, input, text); };
    var el = h('div', null,
      label(f.share, '把空闲的显卡借给网络（共享 GPU 算力）'),
      label(f.idle_only, '只在电脑空闲时共享'), h('label', { class: 'row' }, '空闲多少分钟后开始', f.idle_minutes),
      h('label', { class: 'row' }, '最多用多少显存（GB，0 = 全部空闲显存）', f.share_vram_gib),
      h('label', { class: 'row' }, '模型文件最多占多少磁盘（GB）', f.max_disk_gib),
      label(f.share_search, '也帮网络做网页搜索'),
      label(f.share_cpu, '也共享 CPU'), h('label', { class: 'row' }, 'CPU 线程数（0 = 一半）', f.cpu_threads));
    var read = function () {
      var n = function (input, dflt) { var v = input.value.trim(); return v === '' ? dflt : Number(v); };
      return {
        share: f.share.checked, idle_only: f.idle_only.checked, idle_minutes: n(f.idle_minutes, 5),
        share_vram_gib: n(f.share_vram_gib, 0), max_disk_gib: n(f.max_disk_gib, 20),
        share_search: f.share_search.checked, share_cpu: f.share_cpu.checked, cpu_threads: n(f.cpu_threads, 0),
      };
    };
    return { el: el, read: read };
  }

  // Said before sharing starts: a file it would fetch cannot be checked, so it would stop
  // while preparing; the line names the file and what to place instead.
  function refusedLine() {
    return state.share_refused ? h('p', { class: 'alert', id: 'share-refused' }, state.share_refused) : null;
  }

  function drawConsent(main, first) {
    var values = (state.consent_current && state.consent) || state.consent_default || {};
    // The proposal offers the GPU to the network only when there is one to lend: without
    // one, "继续" would save a sharing the person never chose.
    if (!state.consent_current && !(state.gpus && state.gpus.length)) values = Object.assign({}, values, { share: false });
    var form = consentFields(values);
    var msg = h('p', { class: 'error-line' });
    var save = h('button', { class: 'primary' }, state.consent_current ? '保存' : '继续');
    save.addEventListener('click', function () {
      var body = form.read();
      api('/api/consent', body).then(function () {
        if (body.share) { location.hash = '#/share'; render(); } else leave('/chat/');
      }, function (e) { msg.textContent = e.message; });
    });
    append(main, [h('div', { class: 'welcome', style: { maxWidth: '680px' } },
      h('h1', null, first ? '开始之前：要不要共享显卡？' : '同意文本'),
      h('div', { class: 'card' },
        h('p', null, '共享时，这台电脑会下载一个约 0.3–0.7 GB 的推理引擎、一个约 1.1 GB 的测速模型，以及每个约 2–3 GB 的模型文件（不超过你设的磁盘上限）。'),
        h('p', null, '志愿节点只接公开级别的请求，请求里没有账户名和密钥；这台电脑只向外连接，不开放端口。'),
        h('p', null, '共享得到的积分要等几天的确认期，平台抽查通过后才能用。')),
      form.el,
      h('p', { class: 'muted' }, '同意文本版本 ' + (state.consent_version || '') + '；你可以随时在“共享 GPU”页修改。'),
      refusedLine(), h('h2', null, '检测到的显卡'), gpuList(state.gpus), save, msg)]);
  }

  var STANDBY_WORDS = { ready: '待命中', offline: '离线', quarantined: '暂停（平台抽查中）', 'no-bench': '显卡测速还没完成，稍等几分钟' };
  function standbyWord(node) {
    var s = node.standby;
    if (s === 'ready') return '待命中' + (node.standby_gpus > 1 ? '（' + node.standby_gpus + ' 张卡）' : '');
    if (s === 'gpu-failed') return '显卡检测失败' + (node.standby_detail ? '：' + node.standby_detail : '') + '。请检查显卡驱动，命令行里 nvidia-smi 能正常运行后重启Tembra';
    if (s === 'low-vram') return '显存不够：空闲 ' + ((Number(node.standby_detail) || 0) / 1024).toFixed(1) + ' GB，至少要 ' + (node.min_free_gib || 8) + ' GB。关掉占显存的程序就能开始计奖励';
    return STANDBY_WORDS[s] || '—';
  }

  function drawShare(mount, ctx) {
    var st = shareState();
    var on = !!(state.consent && state.consent.share);
    var toggle = h('button', { class: 'primary' }, on ? '停止共享' : '开始共享');
    var msg = h('p', { class: 'error-line' });
    toggle.addEventListener('click', function () {
      api('/api/share', { share: !on }).then(render, function (e) { msg.textContent = e.message; });
    });
    var form = consentFields(state.consent || state.consent_default || {});
    form.el.firstChild.hidden = true;  // sharing itself is the button above
    var save = h('button', null, '保存设置');
    save.addEventListener('click', function () {
      var body = form.read(); body.share = on;
      api('/api/consent', body).then(function () { toast('已保存'); render(); }, function (e) { msg.textContent = e.message; });
    });
    var log = h('pre', null);
    var logBox = h('details', null, h('summary', null, '节点日志'), log);
    logBox.addEventListener('toggle', function () {
      if (!logBox.open) return;
      apiText('/api/log').then(function (t) { log.textContent = t.trim() ? t : '（还没有日志）'; }, function (e) { log.textContent = e.message; });
    });
    var earn = h('div', { class: 'card' }, h('p', { class: 'muted' }, '正在取收益…'));
    append(mount, [h('h1', null, '共享 GPU 算力'),
      h('div', { class: 'card' },
        h('div', { class: 'row' }, h('strong', null, 'GPU：' + (SHARE_WORDS[st] || st)), toggle),
        on ? null : refusedLine(),
        state.share && state.share.detail ? h('p', { class: 'muted' }, state.share.detail) : null,
        st === 'error' ? h('p', { class: 'muted' }, '出错后会自动重试。') : null,
        st === 'own' || !on ? h('p', { class: 'muted' }, '不共享时，显卡只跑你自己的本机模型。') : null, msg),
      earn,
      h('details', null, h('summary', null, '共享设置'), form.el, save),
      h('h2', null, '显卡'), gpuList(state.gpus), logBox]);
    return api('/v1/contributions').then(function (c) {
      if (!ctx.current()) return;
      clear(earn);
      earn.appendChild(h('p', null, '可用 ' + c.earned + ' 积分；确认期中 ' + c.pending + ' 积分（平台抽查通过后释放，约 ' + c.hold_days + ' 天）'));
      var sb = c.standby;
      if (sb) {
        earn.appendChild(h('p', null, '今天的待命奖励：' + sb.today + ' 积分（' + sb.gpu_hours + ' 卡时，每张卡每小时 ' + sb.rate + '，每天最多 ' + sb.daily_cap + '）'));
        earn.appendChild(h('p', { class: 'muted' }, '待命奖励的积分只能用来调用平台的模型。'));
      }
      if (Array.isArray(c.nodes) && c.nodes.length) {
        earn.appendChild(h('table', null,
          h('tr', null, h('th', null, '节点'), h('th', null, '在线'), h('th', null, '在跑'), sb ? h('th', null, '待命') : null),
          c.nodes.map(function (nd) {
            return h('tr', null, h('td', null, nd.name), h('td', null, nd.online ? '是' : '否'),
              h('td', null, nd.serving || '—'), sb ? h('td', null, standbyWord(nd)) : null);
          })));
      }
    }, function (e) {
      if (!ctx.current()) return;
      // A platform without the route says so plainly, never with its raw answer.
      clear(earn).appendChild(h('p', { class: 'muted' }, e.status === 404 ? '这个平台还没有提供共享收益的统计，这里暂时看不到积分。'
        : '暂时取不到收益，稍后刷新页面再看。（' + e.message + '）'));
    });
  }

  // ---- coding tools ----
  function drawCode(mount, ctx) {
    return api('/api/launch').then(function (r) {
      if (!ctx.current()) return;
      var local = r.local || [];
      var label = function (id) {
        if (id === 'auto') return '自动（网络上的分布式模型）';
        return local.indexOf(id) >= 0 ? id + '（这台电脑）' : id;
      };
      var select = h('select', null, (r.models || []).map(function (id) {
        return h('option', { value: id, selected: id === r.last }, label(id));
      }));
      var dir = h('input', { placeholder: r.home || '', value: localStorage.getItem('launch-dir') || '' });
      var out = h('p', { id: 'launch-result' });
      var cards = (r.tools || []).map(function (t) {
        var open = h('button', { class: 'primary' }, '在新终端里打开');
        open.addEventListener('click', function () {
          var folder = dir.value.trim();
          out.className = '';
          api('/api/launch', { tool: t.id, model: select.value, dir: folder }).then(function () {
            localStorage.setItem('launch-dir', folder);
            out.textContent = '已打开新的终端窗口。' + t.id + ' 用 ' + label(select.value) + '，在 ' + (folder || r.home || '') + ' 里工作。';
          }, function (e) { out.className = 'error-line'; out.textContent = e.message; });
        });
        return h('div', { class: 'card', 'data-tool': t.id },
          h('div', { class: 'row' }, h('strong', null, t.name || t.id), h('span', { class: t.found ? 'ok' : 'warn' }, t.found ? '已安装' : '没有检测到')),
          t.found ? open : h('div', null, h('p', null, '先安装（需要 Node.js），装完重新打开Tembra：'),
            h('div', { class: 'row' }, h('code', null, t.install || ''), copyButton(function () { return t.install || ''; }))));
      });
      append(mount, [h('h1', null, '编程工具'),
        h('div', { class: 'row' }, h('label', null, '模型 ', select), h('label', null, '工作文件夹 ', dir)), cards, out]);
    });
  }

  // ---- account ----
  function group(id, title, body) {
    var d = h('details', { open: openGroups.has(id), 'data-group': id }, h('summary', null, title), body);
    d.addEventListener('toggle', function () { if (d.open) openGroups.add(id); else openGroups.delete(id); });
    return d;
  }
  function confirmed(text) { return window.confirm(text); }
  function later(el, work) {
    Promise.resolve().then(work).catch(function (e) { el.appendChild(errLine(e.message)); });
    return el;
  }

  function drawAccount(mount, ctx) {
    var base = String(state.gateway || '').replace(/\/+$/, '') + '/v1';
    var table = h('div', { class: 'card' }, h('p', { class: 'muted' }, '正在读取账户…'));
    var trialBox = h('div');
    api('/v1/account').then(function (a) {
      if (!ctx.current()) return;
      var rows = [];
      if (state.email || a.email) rows.push(['邮箱', state.email || a.email]);
      var tenant = a.tenant || state.account;
      rows.push(['账户', state.trial ? '体验账户（' + tenant + '）' : tenant]);
      rows.push(['可用积分', a.available === undefined ? '—' : Number(a.available).toFixed(2)]);
      [['gift', '赠送'], ['purchased', '购买'], ['earned', '贡献所得']].forEach(function (p) { if (a[p[0]] !== undefined) rows.push([p[1], a[p[0]]]); });
      clear(table).appendChild(h('table', null, rows.map(function (r) { return h('tr', null, h('th', null, r[0]), h('td', null, String(r[1]))); })));
      if (a.trial && a.trial !== 'merged') {
        trialBox.appendChild(h('p', { class: 'alert' }, '体验账户的积分没有转过来：' + signinWords(typeof a.trial === 'string' ? a.trial : a.trial.reason || '')));
      }
    }, function (e) { if (ctx.current()) clear(table).appendChild(errLine(e.message)); });
    if (state.trial) {
      trialBox.appendChild(h('div', { class: 'card' }, h('h2', null, '你现在用的是体验账户'), emailFlow('保存账户')));
    }

    var autoUp = h('input', { type: 'checkbox', checked: state.auto_update !== false });
    autoUp.addEventListener('change', function () { api('/api/autoupdate', { on: autoUp.checked }).catch(function (e) { toast(e.message, 'bad'); }); });
    var diag = h('div');
    var diagBtn = h('button', { onclick: function () {
      apiText('/api/diagnostics').then(function (t) {
        clear(diag); append(diag, [h('pre', null, t), copyButton(function () { return t; })]);
      }, function (e) { clear(diag).appendChild(errLine(e.message)); });
    } }, '生成诊断信息');

    append(mount, [h('h1', null, '账户与积分'), table, trialBox,
      views.linux ? h('div', { id: 'linux-card' }) : null,
      h('div', { class: 'card' }, h('label', { class: 'row' }, autoUp, '自动更新'), h('div', { class: 'row' }, diagBtn), diag),
      group('apps', '给其他软件用', [keySection(base), localApiSection(), ollamaSection(), presetSection()]),
      group('machine', '这台电脑的显卡', machineSection()),
      group('more', '更多', [torSection(), recoverySection(), mergeSection(), clearSection()]),
      footerSection()]);
    if (views.linux) views.linux($('linux-card'), ctx);
  }

  function keySection(base) {
    var key = null;
    var shown = h('div', { hidden: true });
    var examples = h('div');
    var drawExamples = function () {
      var k = key || '你的密钥';
      clear(examples);
      append(examples, [
        h('pre', { 'data-example': 'curl' }, 'curl ' + base + '/chat/completions \\\n  -H "Authorization: Bearer ' + k + '" \\\n  -H "Content-Type: application/json" \\\n  -d \'{"model": "auto", "messages": [{"role": "user", "content": "你好"}]}\''),
        h('pre', { 'data-example': 'openai' }, 'from openai import OpenAI\nclient = OpenAI(base_url="' + base + '", api_key="' + k + '")\nr = client.chat.completions.create(model="auto", messages=[{"role": "user", "content": "你好"}])\nprint(r.choices[0].message.content)'),
        h('p', { class: 'muted' }, '模型名可以用 auto、chat-default、chat-strong 和 z-image-turbo。', h('a', { href: String(state.gateway || '').replace(/\/+$/, '') + '/docs/', target: '_blank', rel: 'noopener' }, '平台文档'))]);
    };
    var toggle = h('button', null, '显示密钥');
    toggle.addEventListener('click', function () {
      if (!shown.hidden) { shown.hidden = true; toggle.textContent = '显示密钥'; return; }
      api('/api/key/reveal', {}).then(function (r) {
        key = r.api_key;
        clear(shown); append(shown, [h('code', { class: 'api-key' }, key), ' ', copyButton(function () { return key; })]);
        shown.hidden = false; toggle.textContent = '隐藏密钥'; drawExamples();
      }, function (e) { toast(e.message, 'bad'); });
    });
    drawExamples();
    return h('div', null, h('h2', null, 'API 密钥'), h('div', { class: 'row' }, toggle, shown), h('p', null, '接口地址：', h('code', null, base)), examples);
  }

  function localApiSection() {
    var box = h('input', { type: 'checkbox' });
    var info = h('div');
    var el = h('div', null, h('h2', null, '本机接口'), h('label', { class: 'row' }, box, '在这台电脑上开放兼容 OpenAI 的本机接口'), info);
    var show = function (r) {
      box.checked = !!r.on;
      clear(info);
      if (!r.on) return;
      append(info, [h('p', null, '地址：', h('code', { class: 'local-base' }, r.base)), h('p', null, '令牌：', h('code', { class: 'local-token' }, r.token)),
        r.base_local && r.base_local !== r.base ? h('p', null, '本机地址：', h('code', null, r.base_local)) : null,
        h('button', { onclick: function () {
          if (confirmed('换一个新令牌？用旧令牌的软件要改成新的。')) api('/api/localapi', { on: true, renew: true }).then(show, function (e) { toast(e.message, 'bad'); });
        } }, '换一个新令牌')]);
    };
    box.addEventListener('change', function () { api('/api/localapi', { on: box.checked }).then(show, function (e) { toast(e.message, 'bad'); api('/api/localapi').then(show); }); });
    return later(el, function () { return api('/api/localapi').then(show); });
  }

  function ollamaSection() {
    var box = h('input', { type: 'checkbox' });
    var note = h('span', { class: 'muted' });
    var el = h('div', null, h('h2', null, 'Ollama 端口'), h('label', { class: 'row' }, box, '接管 Ollama 的 11434 端口', note));
    var show = function (r) {
      box.checked = !!(r.on && r.open);
      box.disabled = !!(r.blocked && !r.open);
      note.textContent = box.disabled ? ' ' + r.blocked : '';
    };
    var load = function () { return api('/api/ollama').then(show); };
    box.addEventListener('change', function () {
      api('/api/ollama', { on: box.checked }).then(show, function (e) { box.checked = false; toast(e.message, 'bad'); load().catch(function () {}); });
    });
    return later(el, load);
  }

  function presetSection() {
    var list = h('ul');
    var name = h('input', { placeholder: '名字', maxlength: 64 });
    var baseIn = h('input', { placeholder: '基于哪个模型' });
    var system = h('textarea', { placeholder: '系统提示', rows: 2 });
    var temp = h('input', { type: 'number', placeholder: '温度', step: 0.1, min: 0, max: 2 });
    var show = function (r) {
      clear(list);
      (r.presets || []).forEach(function (p) {
        var sys = p.system || '';
        list.appendChild(h('li', { 'data-preset': p.name }, h('strong', null, p.name), ' 基于 ' + p.base,
          sys ? ' · ' + sys.slice(0, 40) + (sys.length > 40 ? '…' : '') : '', ' ',
          h('button', { onclick: function () {
            if (confirmed('删除预设“' + p.name + '”？')) api('/api/presets/' + encodeURIComponent(p.name), undefined, 'DELETE').then(show, function (e) { toast(e.message, 'bad'); });
          } }, '删除')));
      });
    };
    var save = h('button', { onclick: function () {
      var body = { name: name.value.trim().slice(0, 64), base: baseIn.value.trim(), system: system.value };
      if (temp.value.trim() !== '') body.temperature = Number(temp.value);
      api('/api/presets', body).then(function (r) { show(r); name.value = ''; }, function (e) { toast(e.message, 'bad'); });
    } }, '保存预设');
    var el = h('div', null, h('h2', null, '预设'), list, h('div', { class: 'row' }, name, baseIn, temp), h('div', { class: 'row' }, system, save));
    return later(el, function () { return api('/api/presets').then(show); });
  }

  function machineSection() {
    var el = h('div');
    return later(el, function () {
      return api('/api/machine').then(function (m) {
        var gpus = m.gpus || [];
        append(el, [m.note ? h('p', { class: 'muted' }, m.note) : null,
          h('table', null, gpus.map(function (g) {
            return h('tr', null, h('th', null, '显卡 ' + g.index), h('td', null, g.name),
              h('td', null, gb(g.total_gib) + ' GB（空闲 ' + gb(g.free_gib) + ' GB）' + (g.pcie_gen ? ' · PCIe ' + g.pcie_gen : '')));
          })),
          (m.islands || []).map(function (is) {
            return h('p', null, '显卡 ' + (is.gpus || []).join('、') + (is.link ? ' · ' + is.link : '') + ' · ' + gb(is.memory_gib) + ' GB · ' +
              (is.largest ? '最大约 ' + is.largest : '只适合很小的模型'));
          }),
          gpus.filter(function (g) { return /nvidia/i.test(g.vendor || g.name || ''); }).length > 1 ? h('p', { class: 'muted' }, '有几张 NVIDIA 显卡时，每张卡各跑一个节点。') : null]);
      });
    });
  }

  function torSection() {
    var box = h('input', { type: 'checkbox' });
    var socks = h('input', { value: '127.0.0.1:9050' });
    var note = h('p', { class: 'muted' });
    var show = function (r) { box.checked = !!r.on; if (r.socks) socks.value = r.socks; note.textContent = r.note || ''; };
    box.addEventListener('change', function () { api('/api/tor', { on: box.checked, socks: socks.value.trim() || '127.0.0.1:9050' }).then(show, function (e) { box.checked = !box.checked; toast(e.message, 'bad'); }); });
    var el = h('div', null, h('h2', null, 'Tor'), h('label', { class: 'row' }, box, '经 Tor 连接平台', socks), note);
    return later(el, function () { return api('/api/tor').then(show); });
  }

  function recoverySection() {
    var out = h('div');
    return h('div', null, h('h2', null, '找回码'), h('button', { onclick: function () {
      if (!confirmed('生成新的找回码？旧的找回码会失效。')) return;
      api('/api/recovery-code', {}).then(function (r) {
        clear(out); append(out, [h('p', null, '账户名：' + (state.account || '')), h('p', null, '找回码：', h('code', null, r.recovery_code)), h('p', { class: 'muted' }, '只显示这一次，请保存好。')]);
      }, function (e) { clear(out).appendChild(errLine(e.message)); });
    } }, '生成新的找回码'), out);
  }

  function mergeSection() {
    var key = h('input', { placeholder: '要保留的那个账户的 API 密钥' });
    var msg = h('p', { class: 'error-line' });
    return h('div', null, h('h2', null, '合并账户'), h('div', { class: 'row' }, key, h('button', { onclick: function () {
      msg.textContent = '';
      if (!key.value.trim()) { msg.textContent = '请先填入要保留的那个账户的 API 密钥。'; return; }
      if (!confirmed('合并后：这个账户的积分和节点转到那个账户，这台电脑改用那个账户，这个账户的密钥全部停用。继续吗？')) return;
      api('/api/account/merge', { target_key: key.value.trim() }).then(render, function (e) { msg.textContent = e.message; });
    } }, '合并到那个账户')), msg);
  }

  function clearSection() {
    var msg = h('p');
    return h('div', null, h('h2', null, '清除这台电脑上的数据'), h('button', { onclick: function () {
      msg.textContent = '';
      if (!confirmed('清除这台电脑上的账户、密钥、模型和设置，并关闭客户端？')) return;
      if (window.prompt('请输入“清除”两个字确认：') !== '清除') { msg.textContent = '没有输入“清除”，什么也没有删除。'; return; }
      api('/api/uninstall', { confirm: '清除', delete_data: true }).then(function (r) {
        var failed = (r && r.failed) || [];
        document.body.replaceChildren(h('div', { class: 'welcome' }, h('p', null, '已清除这台电脑上的数据，客户端已关闭。'),
          failed.length ? h('ul', null, failed.map(function (f) { return h('li', null, String(f)); })) : null));
      }, function (e) { msg.textContent = e.message; });
    } }, '清除这台电脑上的数据'), msg);
  }

  function footerSection() {
    var el = h('div', { class: 'card' });
    if (state.autostart_ok) {
      var auto = h('input', { type: 'checkbox', checked: !!state.autostart });
      auto.addEventListener('change', function () { api('/api/autostart', { on: auto.checked }).catch(function (e) { auto.checked = !auto.checked; toast(e.message, 'bad'); }); });
      el.appendChild(h('label', { class: 'row' }, auto, '开机时自动启动'));
    }
    append(el, [h('div', { class: 'row' },
      h('button', { onclick: function () { drawConsent(clear($('main')), false); } }, '查看同意文本并修改'),
      h('button', { onclick: function () {
        if (!confirmed('退出登录？这台电脑上的密钥会删除。')) return;
        api('/api/signout', {}).then(function () { history.replaceState(null, '', location.pathname); render(); }, function (e) { toast(e.message, 'bad'); });
      } }, '退出登录'),
      h('button', { onclick: function () {
        if (!confirmed('关闭客户端？')) return;
        api('/api/quit', {}).then(function () {
          document.body.replaceChildren(h('div', { class: 'welcome' }, h('p', null, '客户端已关闭，可以关掉这个页面。')));
        }, function (e) { toast(e.message, 'bad'); });
      } }, '关闭客户端')),
      h('p', { class: 'muted' }, '平台：' + (state.gateway || '') + '　版本：' + (state.version || ''))]);
    return el;
  }

  // ---- models on this computer ----
  var GIB = 1073741824, MIB = 1048576;
  function sizeText(b) {
    b = Number(b) || 0;
    if (b >= GIB) return (b / GIB).toFixed(1) + ' GB';
    return b < MIB ? (b / MIB).toFixed(1) + ' MB' : Math.round(b / MIB) + ' MB';
  }
  function countText(n) {
    n = Number(n) || 0;
    if (n >= 1e8) return (n / 1e8).toFixed(1) + '亿';
    if (n >= 1e5) return Math.round(n / 1e4) + '万';
    if (n >= 1e4) return (n / 1e4).toFixed(1) + '万';
    return String(n);
  }
  var USES = [['chat', '对话'], ['code', '写代码'], ['vision', '看图'], ['embedding', '向量检索']];
  function pickedUses() {
    var v = localStorage.getItem('pick-uses');
    if (v === null) return USES.map(function (u) { return u[0]; });
    return v.split(',').filter(function (x) { return x; });
  }
  var CAP_WORDS = { completion: '生成文字', insert: '补全', tools: '工具调用', thinking: '思考', vision: '看图', embedding: '向量', cloud: '只在 Ollama 云上', audio: '听声音' };
  var SOURCE_WORDS = { pulled: '下载到本机', duvra: '共享算力时下载', benchmark: '测速用的小模型', ollama: 'Ollama 里的' };
  var PRODUCT_SITE = (function () { try { return new URL(FEEDBACK_URL).origin; } catch (_) { return ''; } })();
  function caps(m) { return Array.isArray(m.capabilities) ? m.capabilities : []; }
  var FEATURES = [
    { id: 'chat', name: '聊天', fits: function (m) { return caps(m).indexOf('embedding') < 0; }, lib: 'qwen3:4b', elsewhere: '/chat/' },
    { id: 'code', name: '写代码', fits: function (m) { return String(m.name).indexOf('coder') >= 0; }, lib: 'qwen2.5-coder:7b', elsewhere: '/chat/' },
    { id: 'vision', name: '看图问答', fits: function (m) { return caps(m).indexOf('vision') >= 0; }, lib: 'qwen2.5vl:3b', elsewhere: '/chat/' },
    { id: 'embedding', name: '文本搜索', fits: function (m) { return caps(m).indexOf('embedding') >= 0; }, lib: 'qwen3-embedding:0.6b', elsewhere: '/chat/' },
    { id: 'asr', name: '语音转文字', speech: true, elsewhere: PRODUCT_SITE + '/speech' },
    { id: 'tts', name: '文字转语音', speech: true, elsewhere: PRODUCT_SITE + '/voice' },
    { id: 'image', name: '画图', elsewhere: '#/imagine' },
  ];

  // One download at a time; its line outlives a redraw of the view.
  var pull = { name: null, line: '', bad: false, redraw: null };
  var modelURLMemory = { url: '', result: null, handed: '' };

  function pullText(name, j) {
    var s = String(j.status || '');
    var t;
    if (s === 'pulling manifest') t = '查找 ' + name;
    else if (s.indexOf('pulling ') === 0) t = '下载 ' + name;
    else if (s === 'verifying sha256 digest') t = '校验';
    else if (s === 'success') t = '好了：' + name + ' 已在本机';
    else t = s;
    if (j.total) t += ' ' + Math.floor((Number(j.completed) || 0) / j.total * 100) + '%（' + sizeText(j.completed) + ' / ' + sizeText(j.total) + '）';
    return t;
  }
  function startPull(name) {
    if (pull.name) { toast('一次只下载一个，等 ' + pull.name + ' 下载完', 'bad'); return Promise.resolve(false); }
    pull.name = name; pull.bad = false; pull.line = '查找 ' + name;
    paintPull();
    var failed = null;
    // Only a pull that got as far as downloading leaves a part file for the next click;
    // one refused before that (a name or a file that cannot be checked) would be refused again.
    var downloading = false;
    var take = function (line) {
      if (!line.trim()) return;
      var j;
      try { j = JSON.parse(line); } catch (_) { return; }
      if (j.error) { failed = typeof j.error === 'string' ? j.error : (j.error.message || ''); return; }
      if (j.digest) downloading = true;
      pull.line = pullText(name, j); paintPull();
    };
    return fetch('/api/pull', { method: 'POST', headers: { 'X-Tamsel': '1', 'Content-Type': 'application/json' }, body: JSON.stringify({ model: name }) }).then(function (r) {
      if (!r.ok) return r.text().then(function (t) {
        var msg = t; try { var j = JSON.parse(t); msg = (j.error && (j.error.message || j.error)) || t; } catch (_) {}
        failed = String(msg || r.status);
      });
      var reader = r.body.getReader(), dec = new TextDecoder(), rest = '';
      var next = function () {
        return reader.read().then(function (c) {
          if (c.done) { take(rest); return; }
          rest += dec.decode(c.value, { stream: true });
          var parts = rest.split('\n'); rest = parts.pop();
          parts.forEach(take);
          return next();
        });
      };
      return next();
    }).catch(function (e) { failed = e.message || '连不上'; }).then(function () {
      pull.name = null;
      if (failed !== null) { pull.bad = true; pull.line = '下载失败：' + failed + (downloading ? '（再点一次会接着下载）' : ''); }
      paintPull();
      if (pull.redraw) pull.redraw();
      return failed === null;
    });
  }
  function paintPull() {
    var el = $('pull-line');
    if (!el) return;
    el.textContent = pull.line;
    el.className = pull.bad ? 'error-line' : 'muted';
  }
  function pullButton(name, text) {
    return h('button', { 'data-pull': name, onclick: function () { startPull(name); } }, text || '下载');
  }

  function drawLocal(mount, ctx) {
    var uses = pickedUses();
    return api('/api/localmodels?uses=' + (uses.length ? uses.join(',') : 'none')).then(function (r) {
      if (!ctx.current()) return;
      var redraw = function () {
        if (!ctx.current() || !mount.isConnected) return;
        clear(mount); drawLocal(mount, ctx);
      };
      pull.redraw = redraw;
      var models = Array.isArray(r.models) ? r.models : [];
      var library = Array.isArray(r.library) ? r.library : [];
      append(mount, [h('h1', null, '本机模型'),
        r.engine_status ? h('p', { class: r.engine_installing ? 'muted' : 'error-line', id: 'engine-status' }, r.engine_status) : null,
        h('p', { class: 'muted' }, '这台电脑上的模型会回答聊天页和本机接口（OpenAI、Ollama、Anthropic 三种格式）。网络上也有同一个模型时先用本机的；本机跑得太慢时交给网络。'),
        h('p', { id: 'pull-line', class: 'muted' }),
        r.recommend ? recommendCard(r, uses, redraw) : null,
        featureCard(r, models, library),
        modelURLCard(),
        hereCard(models, r, redraw),
        downloadCard(library)]);
      paintPull();
      var installing = r.engine_installing || (r.speech && r.speech.installing) || (r.image && r.image.installing);
      if (installing) setTimeout(function () { if (!pull.name) redraw(); }, 2000);
    });
  }

  function recommendCard(r, uses, redraw) {
    var rec = r.recommend;
    var list = Array.isArray(rec.models) ? rec.models : [];
    var ticks = USES.map(function (u) {
      var box = h('input', { type: 'checkbox', checked: uses.indexOf(u[0]) >= 0, 'data-use': u[0] });
      box.addEventListener('change', function () {
        var next = USES.map(function (x) { return x[0]; }).filter(function (x) { return x === u[0] ? box.checked : uses.indexOf(x) >= 0; });
        localStorage.setItem('pick-uses', next.join(','));
        redraw();
      });
      return h('label', { class: 'row' }, box, u[1]);
    });
    var missing = list.filter(function (m) { return !m.here; });
    var all = missing.length ? h('button', { class: 'primary', onclick: function () {
      missing.reduce(function (p, m) { return p.then(function (ok) { return ok === false ? false : startPull(m.name); }); }, Promise.resolve(true));
    } }, '下载这一套（' + sizeText(rec.download_bytes) + '）') : null;
    return h('div', { class: 'card', id: 'recommend' }, h('h2', null, '为这台电脑推荐的一套'), h('div', { class: 'row' }, ticks),
      list.map(function (m) {
        var muses = Array.isArray(m.uses) ? m.uses : [];
        var words = muses.map(function (u) { var w = USES.filter(function (x) { return x[0] === u; })[0]; return w ? w[1] : u; }).join('、');
        var speed = muses.indexOf('embedding') >= 0 && muses.length === 1 || !m.tok_s ? '' : ' · 约 ' + Math.round(m.tok_s) + ' token/秒（估计）';
        return h('div', { class: 'row', 'data-recommended': m.name }, h('strong', null, m.name), h('span', { class: 'muted' },
          words + ' · ' + (m.resident ? '常驻' : '用到时换入') + ' · ' + sizeText(m.size) + speed),
          m.here ? h('span', { class: 'ok' }, '已在本机') : pullButton(m.name));
      }), all, (Array.isArray(rec.notes) ? rec.notes : rec.notes ? [rec.notes] : []).map(function (n) { return h('p', { class: 'muted' }, n); }));
  }

  function featureCard(r, models, library) {
    var speech = r.speech || {}, image = r.image || {};
    var per = (r.recommend && r.recommend.per_use) || {};
    var rows = FEATURES.map(function (f) {
      var model = f.fits ? models.filter(f.fits)[0] : null;
      var ready = f.fits ? !!(model && r.engine_ready) : f.id === 'image' ? !!image.ready : !!r[f.id + '_ready'];
      var libName = f.lib ? per[f.id] || f.lib : '';
      var lib = libName ? library.filter(function (l) { return l.name === libName; })[0] : null;
      var action;
      if (ready) action = tryFeature(f, model);
      else if (model) action = h('span', { class: 'muted' }, '模型已在本机，第一次用时会装上本机引擎');
      else if (lib) action = pullButton(lib.name, '下载 ' + lib.name + '（' + sizeText(lib.size) + '）');
      else if (f.id === 'image' && image.installing) action = h('span', { class: 'muted' }, image.status || '');
      else if (f.id === 'image' && image.supported) {
        action = h('button', { onclick: function () { api('/api/image/install', {}).then(function () { render(); }, function (e) { toast(e.message, 'bad'); }); } },
          '装到本机（Qwen-Image 2.1 Turbo，约 ' + sizeText(image.size) + '）');
      } else if (f.speech && speech.installing === f.id) action = h('span', { class: 'muted' }, speech.status || '');
      else if (f.speech && speech[f.id + '_refused']) action = h('span', { class: 'muted' }, speech[f.id + '_refused']);
      else if (f.speech && speech.supported && speech[f.id + '_shipped']) {
        action = h('button', { disabled: !!speech.installing, onclick: function () {
          api('/api/speech/install', { kind: f.id }).then(function () { render(); }, function (e) { toast(e.message, 'bad'); });
        } }, '装到本机（约 ' + sizeText(speech[f.id + '_size']) + '，只用处理器）');
      } else action = h('span', { class: 'muted' }, '暂时还不能装到本机');
      var inside = f.elsewhere.charAt(0) === '/' || f.elsewhere.charAt(0) === '#';
      var other = null;
      if (!ready) {
        if (!r.signed_in && inside) other = h('span', { class: 'muted' }, '或者 ', h('a', { href: '#/' }, '登录'), '后联网使用网络上的模型');
        else other = h('a', inside ? { href: f.elsewhere } : { href: f.elsewhere, target: '_blank', rel: 'noopener' }, '联网使用网络上的模型');
      }
      return h('div', { class: 'feature row', 'data-feature': f.id }, h('strong', null, f.name), action, other);
    });
    return h('div', { class: 'card', id: 'features' }, h('h2', null, '这台电脑能做什么'), rows);
  }

  function tryFeature(f, model) {
    if (f.id === 'image') return h('a', { href: '#/imagine' }, '试一下');
    var D = window.TembraDemos;
    if (f.id === 'embedding') return D.embedding(model.name);
    if (f.id === 'asr') return D.transcribe();
    if (f.id === 'tts') return D.speak();
    return h('a', { href: '/chat/?model=' + encodeURIComponent(model.name) }, '试一下（' + model.name + '）');
  }

  function pickRow(p) {
    var fit = p.fits ? (p.tok_s ? Math.round(p.tok_s) + ' 字/秒' : '') : '跑不了';
    var dl = p.downloads ? (p.downloads_span === 'all' ? '累计下载 ' : '近 30 天下载 ') + countText(p.downloads) : '';
    return h('div', { class: 'row pick', 'data-pick': p.name }, h('strong', null, p.repo || p.name),
      p.submitted ? h('span', { class: 'ok' }, '就是你贴的') : null,
      h('span', { class: 'muted' }, [p.size_label, p.quant, p.bytes ? sizeText(p.bytes) : '', fit, p.ctx ? '上下文 ' + p.ctx : '', dl].filter(function (x) { return x; }).join(' · ')),
      pullButton(p.name));
  }
  function modelURLCard() {
    var input = h('input', { placeholder: 'https://huggingface.co/… 或 https://ollama.com/library/…', value: modelURLMemory.url, id: 'model-url' });
    var out = h('div', { id: 'model-url-result' });
    var show = function (res) {
      clear(out);
      if (!res) return;
      append(out, [h('p', null, '认出的模型：' + (res.base || '')),
        (Array.isArray(res.notes) ? res.notes : res.notes ? [res.notes] : []).map(function (n) { return h('p', { class: 'muted' }, n); }),
        res.best ? [h('h3', null, res.best.fine_tune ? '推荐（没有能跑的原版，这是别人的微调版）' : '推荐（原版）'), pickRow(res.best)] : null,
        res.best_dealigned ? [h('h3', null, '推荐（去对齐版：去掉了拒答）'), pickRow(res.best_dealigned)] : null,
        Array.isArray(res.others) && res.others.length ? h('details', null, h('summary', null, '其他版本（' + res.others.length + '）'), res.others.map(pickRow)) : null]);
    };
    var go = h('button', { class: 'primary' }, '找版本');
    go.addEventListener('click', function () {
      var url = input.value.trim();
      if (!url) return;
      modelURLMemory.url = url; modelURLMemory.result = null;
      clear(out).appendChild(h('p', { class: 'muted' }, '正在认模型、查各个版本、读文件头，约半分钟…'));
      go.disabled = true;
      api('/api/modelurl', { url: url }).then(function (res) {
        modelURLMemory.result = res;
        if (input.isConnected) show(res);
      }, function (e) { clear(out).appendChild(errLine(e.message)); }).then(function () { go.disabled = false; });
    });
    onEnter(input, go);
    show(modelURLMemory.result);
    if (modelURLMemory.handed) {
      input.value = modelURLMemory.handed; modelURLMemory.handed = '';
      setTimeout(function () { go.click(); }, 0);
    }
    return h('div', { class: 'card', id: 'model-url-card' }, h('h2', null, '贴模型网址，找最合适的版本'), h('div', { class: 'row' }, input, go), out);
  }

  function hereCard(models, r, redraw) {
    var fail = function (e) { toast(e.message, 'bad'); redraw(); };
    var set = function (path, body) { return api(path, body).then(redraw, fail); };
    var rows = models.map(function (m) {
      var mlx = m.engine === 'mlx';
      var source = (m.source === 'duvra' && !m.from_sharing ? '你放进 models 文件夹的' : SOURCE_WORDS[m.source] || m.source || '') + (mlx ? (m.ready ? ' · MLX（Tembra 引擎）' : ' · MLX，缺 Tembra MLX 引擎') : '');
      var controls = [];
      if (!mlx) {
        var hs = m.harness || {};
        if (hs.has) {
          var pct = function (v) { v = Number(v) || 0; return Math.round(v <= 1 ? v * 100 : v) + '%'; };
          var hb = h('input', { type: 'checkbox', checked: !!hs.on });
          hb.addEventListener('change', function () { set('/api/localharness', { model: m.name, on: hb.checked }); });
          controls.push(h('label', { class: 'row' }, hb, '编程优化' + (hs.score ? '（题库 ' + pct(hs.score.base_held) + ' → ' + pct(hs.score.held) + '）' : '')));
        }
        var own = h('input', { type: 'checkbox', checked: !!m.own, disabled: !m.own && !!m.own_why, title: m.own_why || '' });
        own.addEventListener('change', function () { set('/api/ownmodel', { model: m.name, on: own.checked }); });
        controls.push(h('label', { class: 'row' }, own, '我的模型', !m.own && m.own_why ? h('small', { class: 'muted' }, '（' + m.own_why + '）') : null));
        if (m.own) {
          var share = h('input', { type: 'checkbox', checked: !!m.shared });
          share.addEventListener('change', function () { set('/api/ownmodel', { model: m.name, on: true, shared: share.checked }); });
          controls.push(h('label', { class: 'row' }, share, '共享给网络'));
        }
        if (m.shared) {
          var price = h('select', { 'aria-label': '价格' }, [[1, '原价'], [0.8, '80%'], [0.5, '50%'], [0.3, '30%'], [0.1, '10%']].map(function (p) {
            return h('option', { value: p[0], selected: (m.discount || 1) === p[0] }, p[1]);
          }));
          price.addEventListener('change', function () { set('/api/ownmodel', { model: m.name, on: true, discount: Number(price.value) }); });
          controls.push(price);
        }
      }
      if (m.pulled) {
        controls.push(h('button', { onclick: function () {
          if (!confirmed('删除 ' + m.name + '？')) return;
          api('/api/delete', { model: m.name }, 'DELETE').then(redraw, fail);
        } }, '删除'));
      }
      return h('div', { class: 'model-here', 'data-model': m.name },
        h('div', { class: 'row' }, h('strong', null, m.name), h('span', { class: 'muted' }, [sizeText(m.size), m.params, m.quant].filter(function (x) { return x; }).join(' · ')),
          caps(m).map(function (c) { return h('span', { class: 'tag' }, CAP_WORDS[c] || c); }), h('span', { class: 'muted' }, source)),
        h('div', { class: 'row' }, controls));
    });
    var anyReady = models.some(function (m) { return m.ready; });
    return h('div', { class: 'card', id: 'models-here' }, h('h2', null, '已在本机'),
      rows.length ? rows : h('p', { class: 'muted' }, '还没有本机模型。'),
      anyReady ? h('p', null, h('a', { href: '/chat/' }, '用本机模型聊天')) : null);
  }

  function downloadCard(library) {
    var field = h('input', { placeholder: 'hf.co/owner/repo:Q4_K_M' });
    var go = h('button', { onclick: function () { var v = field.value.trim(); if (v) startPull(v); } }, '下载');
    onEnter(field, go);
    return h('div', { class: 'card', id: 'library' }, h('h2', null, '下载模型'),
      library.map(function (l) {
        return h('div', { class: 'row', 'data-library': l.name }, h('strong', null, l.name), h('span', { class: 'muted' }, (l.what || '') + ' · ' + sizeText(l.size)),
          l.here ? h('span', { class: 'ok' }, '已在本机') : pullButton(l.name));
      }),
      h('p', { class: 'muted' }, '下载的文件都会用 SHA-256 校验；第一次下载时也会装上本机引擎。'),
      h('p', null, 'Hugging Face 上的任何 GGUF 模型：hf.co/作者/仓库，后面可以加 :量化类型'), h('div', { class: 'row' }, field, go));
  }

  // ---- browsing models ----
  var browse = { src: 'hf', sort: 'trending', q: '', dealigned: false };
  var SORTS = { hf: [['trending', '热门'], ['new', '最新'], ['downloads', '下载最多'], ['likes', '点赞最多']], ollama: [['new', '最新'], ['downloads', '下载最多']] };
  var FIT_WORDS = { gpu: '显卡放得下', ram: '要用到内存，慢一些', big: '这台电脑放不下' };

  function drawModels(mount, ctx) {
    var sorts = SORTS[browse.src];
    if (!sorts.some(function (s) { return s[0] === browse.sort; })) browse.sort = sorts[0][0];
    var redraw = function () { clear(mount); drawModels(mount, ctx); };
    var pill = function (on, text, click) { return h('button', { class: 'pill-choice' + (on ? ' on' : ''), onclick: click }, text); };
    var q = h('input', { placeholder: '搜模型', value: browse.q, id: 'browse-q' });
    q.addEventListener('keydown', function (e) { if (e.key === 'Enter') { browse.q = q.value.trim(); redraw(); } });
    var de = h('input', { type: 'checkbox', checked: browse.dealigned });
    de.addEventListener('change', function () { browse.dealigned = de.checked; redraw(); });
    var list = h('div', { id: 'browse-list' }, h('p', { class: 'muted' }, '正在读取…'));
    append(mount, [h('h1', null, '找模型'),
      h('div', { class: 'row' }, pill(browse.src === 'hf', 'Hugging Face', function () { browse.src = 'hf'; redraw(); }),
        pill(browse.src === 'ollama', 'Ollama', function () { browse.src = 'ollama'; redraw(); })),
      h('div', { class: 'row' }, sorts.map(function (s) { return pill(browse.sort === s[0], s[1], function () { browse.sort = s[0]; redraw(); }); })),
      h('div', { class: 'row' }, q, h('label', { class: 'row' }, de, '只看去对齐版')), list]);
    var path = '/api/modelbrowse?src=' + encodeURIComponent(browse.src) + '&sort=' + encodeURIComponent(browse.sort) + '&q=' + encodeURIComponent(browse.q) + (browse.dealigned ? '&dealigned=1' : '');
    return api(path).then(function (r) {
      if (!ctx.current()) return;
      var items = (r && r.items) || [];
      clear(list);
      if (!items.length) { list.appendChild(h('p', { class: 'muted' }, '没找到。换个词，或去掉“只看去对齐版”。')); return; }
      items.forEach(function (it) {
        var kinds = (it.kinds || []).map(function (k) { return CAP_WORDS[k] || k; }).join('、');
        var date = it.created ? (browse.src === 'hf' ? String(it.created).slice(0, 10) : '更新于 ' + it.created) : '';
        list.appendChild(h('div', { class: 'card browse-item', 'data-repo': it.repo },
          h('div', { class: 'row' }, h('a', { href: it.url, target: '_blank', rel: 'noopener' }, it.repo), it.dealigned ? h('span', { class: 'tag' }, '去对齐') : null),
          it.desc ? h('p', { class: 'muted' }, it.desc) : null,
          h('p', { class: 'muted' }, [it.size_label, kinds, it.versions > 1 ? it.versions + ' 个仓库' : '',
            it.fit ? (FIT_WORDS[it.fit] || it.fit) + (it.need_gb ? '（约 ' + it.need_gb + ' GB）' : '') : '',
            it.downloads ? '下载 ' + countText(it.downloads) : '', date].filter(function (x) { return x; }).join(' · ')),
          h('button', { onclick: function () { modelURLMemory.handed = it.url; location.hash = '#/local'; } }, '看适合我的版本')));
      });
    });
  }

  // A frame that runs `html` as a whole page. The main page's policy would stop the inline
  // script of a srcdoc frame, so the page goes into the preview frame, which has a policy
  // of its own and asks for its text once it has loaded.
  function previewFrame(html, attrs) {
    var frame = h('iframe', Object.assign({ src: '/console/preview.html', title: '预览' }, attrs || {}));
    frame.setAttribute('sandbox', 'allow-scripts');
    var ready = function (e) {
      if (!frame.isConnected) { window.removeEventListener('message', ready); return; }
      if (e.source !== frame.contentWindow || e.data !== 'preview-ready') return;
      window.removeEventListener('message', ready);
      frame.contentWindow.postMessage(String(html), '*');
    };
    window.addEventListener('message', ready);
    return frame;
  }

  // ---- what the other scripts use ----
  window.Tembra = {
    h: h, api: api, clear: clear, render: render, toast: toast, ask: ask, copyButton: copyButton, feedback: FEEDBACK_URL, previewFrame: previewFrame, errLine: errLine,
    state: function () { return state; },
    view: function (name, draw) { views[name] = draw; },
    models: function () { return api('/v1/models').then(function (r) { return (r && r.data) || []; }); },
    balance: function () { return lastBalance; },
    sizeText: sizeText, countText: countText, pullText: pullText,
    refreshBalance: function () { if (state && state.signed_in) paintBalance(drawing); },
  };

  window.addEventListener('hashchange', render);
  document.addEventListener('DOMContentLoaded', render);
})();
