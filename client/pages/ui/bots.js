// The Bots view ("#/bots"): the person's agents that run on this computer, with a roster, a
// conversation per bot, the bot's computer (files, terminal, takeover), creation from presets
// and team templates, sync between the person's machines, the inbox and the bar of the local
// virtual machine; and the account page's card of that machine ("linux").
// Unlike the other pages this view speaks Chinese or English, chosen by the browser's language
// until the person switches; the choice is kept under "tembra-bots-lang".
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h, clear = T.clear;

  var LANG_KEY = 'tembra-bots-lang';
  var POLL_MS = 3000;
  var SETUP_MS = 800, SETUP_TRIES = 600;
  var MAX_UPLOAD = 4 * 1024 * 1024;
  // Where a relay sync goes when neither the machine settings nor the build name a relay:
  // nowhere until the person types one in.
  var PLATFORM_RELAY = '';

  // ---- language ----
  function storedLang() {
    try { return localStorage.getItem(LANG_KEY); } catch (_) { return null; }
  }
  function pickLang() {
    var s = storedLang();
    if (s === 'zh' || s === 'en') return s;
    return String(navigator.language || '').toLowerCase().indexOf('zh') === 0 ? 'zh' : 'en';
  }
  var lang = pickLang();

  // Every text of the view in both languages: [Chinese, English].
  var W = {
    title: ['Bots', 'Bots'], switchLang: ['EN', '中文'], newBot: ['+ 新 Bot', '+ New bot'],
    httpStatus: ['请求没有成功（状态码 {n}）', 'The request failed (status {n})'],
    none: ['还没有 Bot。点“+ 新 Bot”创建一个。', 'No bots yet. Click "+ New bot" to make one.'],
    s_new: ['空闲', 'Idle'], s_idle: ['空闲', 'Idle'], s_running: ['工作中', 'Working'], s_thinking: ['思考中', 'Thinking'],
    s_blocked: ['等待主人', 'Waiting for you'], s_failed: ['卡住了', 'Stuck'], s_paused: ['已暂停', 'Paused'], s_done: ['已完成', 'Done'],
    step: ['步骤 ', 'step '],
    justNow: ['刚刚', 'just now'], minAgo: [' 分钟前', ' min ago'], hourAgo: [' 小时前', ' h ago'], dayAgo: [' 天前', ' d ago'],
    wakeCard: ['定时唤醒', 'Scheduled wake-up'], wakeDaily: ['每天醒一次', 'Wakes once a day'],
    wakeHours: ['每 {n} 小时醒一次', 'Wakes every {n} h'], wakeMinutes: ['每 {n} 分钟醒一次', 'Wakes every {n} min'],
    mode_auto: ['自动选模型', 'Model: automatic'], mode_local: ['本机模型', 'Model: local'], mode_network: ['网络模型', 'Model: network'],
    progress: ['进展', 'Progress'], lastOutput: ['最近输出', 'Last output'], result: ['结果', 'Result'],
    needApproval: ['需要主人批准', 'Needs your approval'], agree: ['同意', 'Approve'], refuse: ['不要', 'Reject'],
    pause: ['暂停', 'Pause'], resume: ['继续', 'Continue'],
    say: ['和 bot 说点什么，回车发送', 'Say something to the bot, Enter sends'], send: ['发送', 'Send'],
    computer: ['电脑', 'Computer'], computerBusy: ['正在用电脑', 'Using the computer'],
    tabFiles: ['文件', 'Files'], tabTerm: ['命令与输出', 'Commands and output'], tabPreview: ['预览', 'Preview'],
    upload: ['+ 上传文件', '+ Upload file'], tooBig: ['文件超过 4 MB 限制', 'File exceeds the 4 MB limit'],
    uploaded: ['已上传：', 'Uploaded: '], noFiles: ['工作区还没有文件。', 'The workspace has no files yet.'],
    noOutput: ['还没有输出。', 'No output yet.'], command: ['输入命令，回车运行', 'Type a command, Enter runs it'],
    takeover: ['全屏接管', 'Take over'], endTakeover: ['结束接管', 'End takeover'],
    takenOver: ['已接管：bot 已暂停，你可以直接运行命令或修改文件。', 'Taken over: the bot is paused; you can run commands or edit files directly.'],
    pickFile: ['在“文件”里选一个文件。', 'Pick a file under "Files".'], save: ['保存', 'Save'], saved: ['已保存', 'Saved'],
    close: ['关闭', 'Close'],
    createTitle: ['新 Bot', 'New bot'], presets: ['现成的 Bot', 'Ready-made bots'], teams: ['Bot 团队模板', 'Bot team templates'],
    name: ['名字', 'Name'], task: ['要做的事', 'Task'], wake: ['定时唤醒', 'Wake-up'], model: ['模型', 'Model'],
    wake0: ['不定时', 'Never'], wake15: ['每 15 分钟', 'Every 15 min'], wake60: ['每小时', 'Every hour'], wake1440: ['每天', 'Every day'],
    create: ['创建', 'Create'], needTask: ['请写上要做的事', 'Please write the task'], cancel: ['取消', 'Cancel'],
    needsApproval: ['（需审批）', ' (needs approval)'],
    syncBtn: ['同步', 'Sync'], syncTitle: ['多机加密同步', 'Encrypted sync between machines'],
    machine: ['机器', 'Machine'], logSeq: ['日志序号', 'Log sequence'], leaseHere: ['本机活跃（可唤醒）', 'Active here (can wake)'],
    leaseOther: ['只读（当前由 {h} 持有租约）', 'Read-only (lease held by {h})'],
    modeRelay: ['盲中继（零落盘）', 'Blind relay (nothing stored)'], modeFolder: ['同步文件夹', 'Sync folder'], modePeer: ['局域网直连', 'Direct on the LAN'],
    relayAddr: ['中继地址', 'Relay address'], folder: ['文件夹', 'Folder'], peerAddr: ['对方地址', 'Peer address'], nearby: ['附近的机器', 'Nearby machines'],
    syncNow: ['立即同步', 'Sync now'], bringHere: ['到这台来', 'Bring it here'], syncing: ['正在同步…', 'Syncing…'],
    syncDone: ['同步完成：上传 {a} 块，下载 {b} 块，拉取日志 {c} 条', 'Sync done: uploaded {a} chunks, downloaded {b} chunks, pulled {c} log entries'],
    conflicts: ['检测到双边修改冲突（已保留两份）', 'Both sides changed files (both copies kept)'], look: ['查看', 'View'],
    packages: ['软件包（packages.txt）', 'Packages (packages.txt)'],
    vmBar: ['本机 Bot 电脑', 'Bot computer on this machine'],
    vm_running: ['运行中', 'Running'], vm_stopped: ['已关机（按需启动）', 'Off (starts on demand)'], vm_starting: ['启动中…', 'Starting…'],
    vm_missing: ['未下载镜像', 'Image not downloaded'], vm_unsupported: ['当前系统暂不支持', 'Not supported on this system'],
    image: ['镜像 ', 'image '], wslReady: ['WSL2 已就绪', 'WSL2 is ready'], copyEnable: ['复制开启命令', 'Copy the enable command'],
    copied: ['已复制', 'Copied'], download: ['下载 Bot 电脑镜像', 'Download the bot computer image'], upgrade: ['升级镜像', 'Upgrade the image'],
    stopVM: ['停止虚拟机', 'Stop the VM'], inbox: ['简报与审批', 'Briefings and approvals'], vmSettings: ['虚拟机设置', 'VM settings'],
    downloading: ['正在下载镜像…', 'Downloading the image…'], setupFailed: ['镜像准备失败：', 'Image set-up failed: '],
    rootfsTitle: ['沙箱环境', 'The sandbox'],
    rootfsMissing: ['Bot 在这台电脑上一个隔离的 Linux 环境（沙箱）里运行命令。沙箱环境还没有安装：安装时从软件源下载软件包，装好后约占 {size}。第一次创建 Bot 时也会自动安装。',
      'Bots run their commands in an isolated Linux environment (the sandbox) on this computer. It is not installed yet: the set-up downloads its packages, and it takes about {size} once installed. Creating the first bot installs it too.'],
    rootfsInstall: ['安装沙箱环境', 'Install the sandbox'], rootfsInstalling: ['正在安装沙箱环境…', 'Installing the sandbox…'],
    rootfsBytes: ['已下载 {a} / {b} MB（{p}%）', 'Downloaded {a} / {b} MB ({p}%)'],
    rootfsWaiting: ['装好后开始：{names}', 'Starts once it is installed: {names}'],
    rootfsFailed: ['沙箱环境没有装好。', 'The sandbox could not be installed.'], rootfsRetry: ['重试', 'Try again'],
    inboxTitle: ['简报与审批', 'Briefings and approvals'], inboxEmpty: ['没有待处理的简报或审批。', 'Nothing waiting.'],
    approval: ['待审批', 'Approval'], markRead: ['标为已读', 'Mark as read'],
  };
  function t(key, vars) {
    var pair = W[key];
    var s = pair ? pair[lang === 'zh' ? 0 : 1] : key;
    if (vars) Object.keys(vars).forEach(function (k) { s = s.split('{' + k + '}').join(String(vars[k])); });
    return s;
  }

  // Ready-made bots, by their market slug.
  var PRESETS = [
    { slug: 'daily-brief', wake: 1440, name: ['资讯日报', 'Daily brief'],
      task: ['每天早上收集我关心领域的新闻和动态，整理成一页简报，标出最值得看的三条。',
        'Every morning, gather the news and updates in the fields I follow and write a one-page brief with the three items most worth reading.'] },
    { slug: 'code-reviewer', wake: 60, name: ['代码巡检', 'Code reviewer'],
      task: ['每小时检查工作区里的代码改动，找出可能的错误、漏洞和风格问题，写成审查意见。',
        'Every hour, look over the code changes in the workspace, find likely bugs, vulnerabilities and style problems, and write review notes.'] },
    { slug: 'doc-organizer', wake: 0, name: ['文件管家', 'Doc organizer'],
      task: ['整理工作区里的文件：按主题分好文件夹，统一命名，并写一份目录说明。',
        'Tidy the files in the workspace: sort them into folders by topic, name them consistently and write an index.'] },
  ];
  function pick(pair) { return pair[lang === 'zh' ? 0 : 1]; }

  // ---- calls ----
  // Like the shell's call, but a failure keeps the hive's code and English message.
  function call(path, body, method) {
    var init = { method: method || (body === undefined ? 'GET' : 'POST'), headers: { 'X-Tamsel': '1' } };
    if (body !== undefined) { init.body = JSON.stringify(body); init.headers['Content-Type'] = 'application/json'; }
    return send(path, init).then(function (r) { return r.json ? r.json : r.text; });
  }
  function send(path, init) {
    return fetch(path, init).catch(function () {
      throw new Error(lang === 'zh' ? '连不上，请检查网络后重试。' : 'Cannot connect; check the network and retry.');
    }).then(function (r) {
      return r.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (_) { /* not JSON */ }
        if (r.ok) return { json: data, text: text };
        var e = data && data.error;
        var msg = '';
        if (e && typeof e === 'object') msg = (lang === 'en' && e.message_en) || e.message || '';
        else if (typeof e === 'string') msg = e;
        var err = new Error(msg || text.trim() || t('httpStatus', { n: r.status }));
        err.status = r.status;
        if (e && typeof e === 'object') err.code = e.code;
        throw err;
      });
    });
  }
  function raw(path, bytes, method) {
    return send(path, { method: method || 'GET', body: bytes, headers: { 'X-Tamsel': '1', 'Content-Type': 'application/octet-stream' } });
  }
  function list(path, key) {
    return call(path).then(function (r) { return r && Array.isArray(r[key]) ? r[key] : []; }, function () { return []; });
  }
  function fail(e) { T.toast(e.message, 'bad'); }
  function agentPath(id, rest) { return '/api/hive/agents/' + encodeURIComponent(id) + (rest || ''); }
  function filePath(id, p) { return agentPath(id, '/files/' + String(p).split('/').map(encodeURIComponent).join('/')); }

  // ---- words ----
  function shownName(b) {
    if (b.name) return b.name;
    var first = String(b.task || '').split('\n')[0];
    if (first) return first.length > 18 ? first.slice(0, 18) + '…' : first;
    return b.id;
  }
  function stepsOf(b) { return (b.progress && b.progress.steps) || 0; }
  function noteOf(b) { return (b.progress && b.progress.note) || ''; }
  function statusLine(b) {
    var word = W['s_' + b.state] ? t('s_' + b.state) : String(b.state || '');
    if (b.state === 'running' && stepsOf(b)) return word + ' · ' + t('step') + stepsOf(b);
    if (noteOf(b)) return word + ' · ' + noteOf(b).slice(0, 32);
    return word;
  }
  function ago(when) {
    var ms = Date.now() - Date.parse(when);
    if (!isFinite(ms)) return '';
    var min = Math.floor(ms / 60000);
    if (min < 1) return t('justNow');
    if (min < 60) return min + t('minAgo');
    var hours = Math.floor(min / 60);
    if (hours < 24) return hours + t('hourAgo');
    return Math.floor(hours / 24) + t('dayAgo');
  }
  function wakeText(m) {
    if (m === 1440) return t('wakeDaily');
    if (m === 60) return t('wakeHours', { n: 1 });
    if (m % 60 === 0 && m > 60) return t('wakeHours', { n: m / 60 });
    return t('wakeMinutes', { n: m });
  }
  function sizeText(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1024 / 1024).toFixed(1) + ' MB';
  }

  // ---- avatar ----
  var COLOURS = ['#6c8cff', '#33b6a0', '#f08a4b', '#c46bd8', '#e0b63a', '#e2607a'];
  function colourIndex(id) {
    var x = 0;
    for (var i = 0; i < id.length; i++) x = (x * 31 + id.charCodeAt(i)) >>> 0;
    return x % 6;
  }
  function visual(b) {
    if (b.state === 'running') return noteOf(b) ? 'working' : 'thinking';
    if (b.state === 'thinking') return 'thinking';
    if (b.state === 'blocked') return 'waiting';
    if (b.state === 'failed') return 'stuck';
    if (b.state === 'done') return 'done';
    return 'idle';
  }
  var DOTS = { working: '#2fbf71', thinking: '#6c8cff', waiting: '#f0a030', stuck: '#e2504a', done: '#8a94a6', idle: '#b8c0cc' };
  function svg(tag, attrs) {
    var el = document.createElementNS('http://www.w3.org/2000/svg', tag);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, attrs[k]); });
    return el;
  }
  function avatar(b) {
    var v = visual(b);
    var colour = COLOURS[colourIndex(String(b.id || ''))];
    var s = svg('svg', { viewBox: '0 0 40 40', width: '40', height: '40', class: 'bot-avatar', 'data-visual': v, 'data-colour': colour });
    s.appendChild(svg('rect', { x: '3', y: '4', width: '34', height: '32', rx: '11', fill: colour }));
    var white = { fill: '#fff', stroke: '#fff', 'stroke-width': '2', 'stroke-linecap': 'round' };
    [14, 26].forEach(function (x) {
      if (v === 'stuck') {
        s.appendChild(svg('path', Object.assign({}, white, { d: 'M' + (x - 3) + ' 15l6 6M' + (x + 3) + ' 15l-6 6', fill: 'none' })));
      } else if (v === 'done') {
        s.appendChild(svg('path', Object.assign({}, white, { d: 'M' + (x - 3) + ' 19q3 -4 6 0', fill: 'none' })));
      } else {
        var cy = v === 'thinking' ? 15 : 18;
        var r = v === 'waiting' ? 4 : 3;
        s.appendChild(svg('circle', { cx: String(x), cy: String(cy), r: String(r), fill: '#fff' }));
      }
    });
    s.appendChild(svg('circle', { cx: '34', cy: '34', r: '4', fill: DOTS[v], stroke: '#fff', 'stroke-width': '1.5', class: 'bot-dot' }));
    return s;
  }

  // ---- the view's state, kept across redraws ----
  var S = {
    bots: [], selected: '', messages: [], files: [], vm: null, setup: null, rootfs: null, templates: null,
    briefings: [], approvals: [], dialog: null, drafts: {}, computer: false, tab: 'files', takeover: {},
    term: {}, commands: {}, preview: null, sig: '', following: false, followingRootfs: false,
  };
  var mountEl = null, ctxNow = null, timer = null;

  function selectedBot() {
    for (var i = 0; i < S.bots.length; i++) if (S.bots[i].id === S.selected) return S.bots[i];
    return null;
  }
  function byNewest(a, b) { return String(b.created || '').localeCompare(String(a.created || '')); }

  function loadRoster() {
    return list('/api/hive/agents', 'agents').then(function (bots) {
      S.bots = bots.slice().sort(byNewest);
      if (!selectedBot()) S.selected = S.bots.length ? S.bots[0].id : '';
    });
  }
  function loadMeta() {
    return Promise.all([
      call('/api/hive/vm').catch(function () { return null; }),
      call('/api/hive/setup').catch(function () { return null; }),
      list('/api/hive/briefings', 'briefings'), list('/api/hive/approvals', 'approvals'),
      call('/api/hive/rootfs').catch(function () { return null; }),
    ]).then(function (r) {
      S.vm = r[0]; S.setup = S.following ? S.setup : r[1]; S.briefings = r[2]; S.approvals = r[3];
      if (!S.followingRootfs) S.rootfs = r[4];
    });
  }
  function loadSelected() {
    if (!S.selected) { S.messages = []; S.files = []; return Promise.resolve(); }
    var id = S.selected;
    return Promise.all([list(agentPath(id, '/messages'), 'messages'), list(agentPath(id, '/files'), 'files')]).then(function (r) {
      if (id !== S.selected) return;
      S.messages = r[0]; S.files = r[1];
    });
  }
  function loadAll() { return Promise.all([loadRoster(), loadMeta()]).then(loadSelected); }

  // What the view shows, in one string: a poll redraws only when it changes.
  function signature() {
    var vm = S.vm || {}, st = S.setup || {}, rf = S.rootfs || {};
    return JSON.stringify([
      S.bots.map(function (b) { return [b.id, b.state, stepsOf(b), noteOf(b), b.result || '']; }),
      S.messages.length, S.files.map(function (f) { return [f.path, f.size]; }),
      vm.state, vm.image_version, vm.active_tasks, vm.upgrade_available, st.state, st.done, st.total,
      S.approvals.length, S.briefings.length, rf.state, rf.lines, rf.done, rf.total, rf.waiting,
    ]);
  }
  function typing() {
    var a = document.activeElement;
    if (!a || !mountEl || !mountEl.contains(a)) return false;
    return a.tagName === 'TEXTAREA' || (a.tagName === 'INPUT' && a.type !== 'checkbox' && a.type !== 'file') || a.tagName === 'SELECT';
  }

  // A redraw builds the view anew, and the field the person is typing in with it: an answer
  // that comes in mid-word (a bot's messages after a click, an action's result) would take
  // the focus away and the next keys would land nowhere. The field is found again in the new
  // view by the elements it sits in, and gets its text, its caret and the focus back.
  function textField(el) {
    return !!el && (el.tagName === 'TEXTAREA' ||
      (el.tagName === 'INPUT' && !/^(checkbox|radio|file|hidden|button|submit|reset|range|color)$/.test(el.type)));
  }
  function placeOf(el) {
    var steps = [];
    for (var e = el; e && e !== mountEl; e = e.parentElement) {
      steps.push([e.tagName, e.id, e.getAttribute('class') || '', e.getAttribute('data-chat') || ''].join(' '));
    }
    return steps.join(' < ');
  }
  function heldField() {
    var a = document.activeElement;
    if (!textField(a) || !mountEl.contains(a)) return null;
    var caret = null;
    try { caret = [a.selectionStart, a.selectionEnd, a.selectionDirection]; } catch (_) { /* a type without a caret */ }
    return { el: a, place: placeOf(a), value: a.value, caret: caret };
  }
  function giveBack(held) {
    if (!held) return;
    var el = held.el.isConnected ? held.el : null;  // a kept dialog keeps its own fields
    var fields = el ? [] : mountEl.querySelectorAll('input, textarea');
    for (var i = 0; i < fields.length && !el; i++) if (textField(fields[i]) && placeOf(fields[i]) === held.place) el = fields[i];
    if (!el || el.disabled) return;
    if (el.value !== held.value) {
      el.value = held.value;
      el.dispatchEvent(new Event('input', { bubbles: true }));  // the field's own keeper hears of it
    }
    el.focus({ preventScroll: true });
    if (held.caret && held.caret[0] !== null) {
      try { el.setSelectionRange(held.caret[0], held.caret[1], held.caret[2]); } catch (_) { /* no caret */ }
    }
  }
  function poll() {
    if (!ctxNow || !ctxNow.current()) { stopPolling(); return; }
    loadAll().then(function () {
      if (!ctxNow || !ctxNow.current()) return;
      var sig = signature();
      if (sig === S.sig || S.dialog || typing()) return;
      redraw();
    });
  }
  function stopPolling() { if (timer) { clearInterval(timer); timer = null; } }

  function redraw() {
    if (!mountEl || !ctxNow || !ctxNow.current()) return;
    S.sig = signature();
    var keepDialog = S.dialog;
    var held = heldField();
    clear(mountEl);
    mountEl.appendChild(page());
    if (keepDialog) mountEl.appendChild(keepDialog);
    giveBack(held);
  }

  // ---- the page ----
  function page() {
    var bot = selectedBot();
    return h('div', { class: 'bots' },
      h('div', { class: 'row bots-head' }, h('h1', null, t('title')),
        h('button', { class: 'primary', id: 'bots-new', onclick: function () { openCreate({}); } }, t('newBot')),
        h('button', { id: 'bots-lang', onclick: function () {
          lang = lang === 'zh' ? 'en' : 'zh';
          try { localStorage.setItem(LANG_KEY, lang); } catch (_) { /* kept for this page only */ }
          redraw();
        } }, t('switchLang'))),
      vmBar(), rootfsCard(),
      // With no bot there is no roster: the empty state takes the whole width.
      bot ? h('div', { class: 'bots-body' }, roster(), conversation(bot), S.computer ? computer(bot) : null)
        : h('div', { class: 'bots-body bots-none' }, h('div', { class: 'bots-chat bots-empty' }, h('p', { class: 'muted' }, t('none')))));
  }

  function roster() {
    var box = h('nav', { class: 'bots-roster' });
    S.bots.forEach(function (b) {
      box.appendChild(h('button', {
        class: 'bot-item' + (b.id === S.selected ? ' on' : ''), 'data-bot': b.id,
        onclick: function () {
          if (S.selected === b.id) return;
          // The chosen bot is drawn at once, so its buttons (sync, computer, pause) act on it
          // even before its messages and files arrive.
          S.selected = b.id; S.preview = null; S.messages = []; S.files = [];
          redraw();
          loadSelected().then(redraw);
        },
      }, avatar(b), h('span', { class: 'bot-meta' }, h('strong', { class: 'bot-name' }, shownName(b)),
        h('span', { class: 'bot-status muted' }, statusLine(b)), h('span', { class: 'bot-time muted' }, ago(b.created)))));
    });
    return box;
  }

  function act(path, body, btn) {
    if (btn) btn.disabled = true;
    return call(path, body).then(function () { return loadAll(); }).then(redraw, function (e) { if (btn) btn.disabled = false; fail(e); });
  }

  function conversation(b) {
    var chat = h('div', { class: 'bots-chat', 'data-chat': b.id });
    var busy = b.state === 'running' || S.takeover[b.id];
    var head = h('div', { class: 'row bots-chat-head' }, avatar(b), h('strong', null, shownName(b)), h('span', { class: 'muted' }, statusLine(b)));
    if (b.state === 'running') head.appendChild(h('button', { onclick: function (e) { act(agentPath(b.id, '/stop'), {}, e.target); } }, t('pause')));
    if (b.state === 'failed' || b.state === 'paused') head.appendChild(h('button', { onclick: function (e) { act(agentPath(b.id, '/resume'), {}, e.target); } }, t('resume')));
    head.appendChild(h('button', { id: 'bots-computer', class: S.computer ? 'on' : null, onclick: function () { S.computer = !S.computer; redraw(); } },
      busy ? t('computerBusy') : t('computer')));
    head.appendChild(h('button', { id: 'bots-sync', onclick: function () { openSync(b); } }, t('syncBtn')));
    chat.appendChild(head);

    var log = h('div', { class: 'bots-log' });
    log.appendChild(h('div', { class: 'bubble owner task' }, b.task || ''));
    if (b.wake_minutes > 0) {
      log.appendChild(h('div', { class: 'card wake-card' }, h('strong', null, '⏰ ' + t('wakeCard')),
        h('p', null, wakeText(b.wake_minutes) + (b.model_mode ? ' · ' + t('mode_' + b.model_mode) : ''))));
    }
    var p = b.progress || {};
    if (p.note && p.note !== b.result) log.appendChild(h('div', { class: 'bubble bot note' }, t('progress') + '：' + p.note));
    if (p.last_output) log.appendChild(h('pre', { class: 'bubble bot output' }, p.last_output));
    if (b.result) log.appendChild(h('div', { class: 'bubble bot result' }, h('strong', null, t('result') + '：'), b.result));
    if (b.state === 'blocked') {
      var reason = (b.blocked && b.blocked.recommended_reason) || b.message || '';
      log.appendChild(h('div', { class: 'card approval-card' }, h('strong', null, '⚠ ' + t('needApproval')), h('p', null, reason),
        h('div', { class: 'row' },
          h('button', { class: 'primary', onclick: function (e) { act(agentPath(b.id, '/resolve'), { decision: 'rerun' }, e.target); } }, t('agree')),
          h('button', { onclick: function (e) { act(agentPath(b.id, '/resolve'), { decision: 'skip' }, e.target); } }, t('refuse')))));
    }
    S.messages.forEach(function (m) {
      log.appendChild(h('div', { class: 'bubble ' + (m.role === 'owner' ? 'owner' : 'bot') + ' msg' }, m.text || ''));
    });
    chat.appendChild(log);

    var box = h('input', { class: 'bots-say', placeholder: t('say'), value: S.drafts[b.id] || '' });
    box.addEventListener('input', function () { S.drafts[b.id] = box.value; });
    var go = function () {
      var text = box.value.trim();
      if (!text) return;
      call(agentPath(b.id, '/messages'), { text: text }).then(function () {
        S.drafts[b.id] = '';
        box.value = '';
        return loadSelected();
      }).then(redraw, fail);
    };
    box.addEventListener('keydown', function (e) { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); go(); } });
    chat.appendChild(h('div', { class: 'row bots-compose' }, box, h('button', { class: 'primary', onclick: go }, t('send'))));
    return chat;
  }

  // ---- the bot's computer ----
  function computer(b) {
    var taken = !!S.takeover[b.id];
    var panel = h('div', { class: 'bots-computer' + (taken ? ' full' : ''), id: 'bots-computer-panel' });
    var tab = function (key, word) {
      return h('button', { class: 'pill-choice' + (S.tab === key ? ' on' : ''), 'data-tab': key, onclick: function () { S.tab = key; redraw(); } }, word);
    };
    panel.appendChild(h('div', { class: 'row' }, tab('files', t('tabFiles')), tab('term', t('tabTerm')), tab('preview', t('tabPreview')),
      h('button', { id: 'bots-takeover', onclick: function (e) { toggleTakeover(b, e.target); } }, taken ? t('endTakeover') : t('takeover')),
      h('button', { onclick: function () { S.computer = false; redraw(); } }, t('close'))));
    if (taken) panel.appendChild(h('p', { class: 'takeover-note' }, t('takenOver')));
    if (S.tab === 'files') panel.appendChild(filesTab(b));
    else if (S.tab === 'term') panel.appendChild(termTab(b, taken));
    else panel.appendChild(previewTab(b, taken));
    return panel;
  }

  function toggleTakeover(b, btn) {
    if (S.takeover[b.id]) { delete S.takeover[b.id]; redraw(); return; }
    btn.disabled = true;
    var pause = b.state === 'running' ? call(agentPath(b.id, '/stop'), {}) : Promise.resolve();
    pause.then(function () {
      S.takeover[b.id] = true;
      S.tab = 'term';
      return loadAll();
    }).then(redraw, function (e) { btn.disabled = false; fail(e); });
  }

  // The stored name of an uploaded file: one segment of the workspace, never empty.
  function uploadName(name) {
    var n = String(name || '').replace(/[\/\\]/g, '_');
    return n || 'upload.txt';
  }

  function filesTab(b) {
    var box = h('div', { class: 'bots-files' });
    var input = h('input', { type: 'file', hidden: true, id: 'bots-upload' });
    input.addEventListener('change', function () {
      var f = input.files && input.files[0];
      input.value = '';
      if (!f) return;
      if (f.size > MAX_UPLOAD) { T.toast(t('tooBig'), 'bad'); return; }
      var name = uploadName(f.name);
      f.arrayBuffer().then(function (bytes) {
        return raw(filePath(b.id, name), bytes, 'PUT');
      }).then(function () {
        T.toast(t('uploaded') + name);
        return loadSelected();
      }).then(function () { return openPreview(b, name); }, fail);
    });
    box.appendChild(h('div', { class: 'row' }, h('button', { onclick: function () { input.click(); } }, t('upload')), input));
    if (!S.files.length) box.appendChild(h('p', { class: 'muted' }, t('noFiles')));
    S.files.forEach(function (f) {
      box.appendChild(h('div', { class: 'row bots-file', 'data-file': f.path },
        h('a', { href: '#', onclick: function (e) { e.preventDefault(); openPreview(b, f.path); } }, f.path),
        h('span', { class: 'muted' }, sizeText(f.size))));
    });
    return box;
  }

  function openPreview(b, p) {
    return send(filePath(b.id, p), { headers: { 'X-Tamsel': '1' } }).then(function (r) {
      S.preview = { id: b.id, path: p, text: r.text };
      S.tab = 'preview';
      redraw();
    }, fail);
  }

  // One command as the terminal shows it: the command after "$ ", then its output with the
  // exit code at the end of its last line, so a line end of the output leaves no line that
  // holds only the code behind a blank.
  function ranLine(command, output, code) {
    var out = String(output || '').replace(/\s+$/, '');
    return '$ ' + command + '\n' + (out ? out + ' ' : '') + '[exit ' + code + ']';
  }

  function termTab(b, taken) {
    var box = h('div', { class: 'bots-term' });
    var shown = S.term[b.id];
    if (shown === undefined) {
      var pr = b.progress || {};
      shown = pr.last_command ? '$ ' + pr.last_command + '\n' + (pr.last_output || '') : (pr.last_output || '');
    }
    var screen = h('pre', { class: 'terminal', id: 'bots-terminal' }, shown || t('noOutput'));
    box.appendChild(screen);
    if (!taken) return box;
    var cmd = h('input', { class: 'bots-cmd', placeholder: t('command'), value: S.commands[b.id] || '' });
    cmd.addEventListener('input', function () { S.commands[b.id] = cmd.value; });
    cmd.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' || e.isComposing) return;
      var command = cmd.value.trim();
      if (!command) return;
      cmd.disabled = true;
      call(agentPath(b.id, '/exec'), { command: command }).then(function (r) {
        var before = S.term[b.id] || '';
        var line = ranLine(command, r && r.output, (r && r.exit_code) || 0);
        S.term[b.id] = before ? before + '\n' + line : line;
        screen.textContent = S.term[b.id];
        cmd.value = '';
        S.commands[b.id] = '';
      }, fail).then(function () { cmd.disabled = false; cmd.focus(); });
    });
    box.appendChild(cmd);
    return box;
  }

  function previewTab(b, taken) {
    var box = h('div', { class: 'bots-preview' });
    var pv = S.preview && S.preview.id === b.id ? S.preview : null;
    if (!pv) { box.appendChild(h('p', { class: 'muted' }, t('pickFile'))); return box; }
    var area = h('textarea', { class: 'bots-edit', readOnly: !taken, rows: 14 });
    area.value = pv.text;
    area.addEventListener('input', function () { pv.text = area.value; });
    box.appendChild(h('strong', null, pv.path));
    box.appendChild(area);
    if (taken) {
      var status = h('span', { class: 'muted', id: 'bots-saved' });
      box.appendChild(h('div', { class: 'row' }, h('button', { class: 'primary', onclick: function () {
        raw(filePath(b.id, pv.path), new TextEncoder().encode(area.value), 'PUT').then(function () {
          status.textContent = t('saved');
          return loadSelected();
        }, fail);
      } }, t('save')), status));
    }
    return box;
  }

  // ---- dialogs ----
  // A dialog closes on Esc too, and gives the focus back where it came from. Its body
  // scrolls; its `foot` (the buttons that act, and the line that says why they did not)
  // stays in view below it, however long the body or the window short.
  function openDialog(title, body, foot) {
    var from = S.dialog ? S.dialogFrom : document.activeElement;
    closeDialog(true);
    var box = h('div', { class: 'bots-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      h('div', { class: 'card' }, h('div', { class: 'row dialog-head' }, h('h2', null, title), h('button', { class: 'dialog-close', onclick: function () { closeDialog(); } }, t('close'))),
        h('div', { class: 'dialog-body' }, body), foot ? h('div', { class: 'dialog-foot' }, foot) : null));
    S.dialog = box;
    S.dialogFrom = from;
    mountEl.appendChild(box);
    document.addEventListener('keydown', dialogKey, true);
    var first = box.querySelector('input, textarea, select') || box.querySelector('.dialog-close');
    if (first) first.focus();
    return box;
  }
  function dialogKey(e) { if (e.key === 'Escape' && S.dialog) { e.preventDefault(); e.stopPropagation(); closeDialog(); } }
  function closeDialog(keepFocus) {
    document.removeEventListener('keydown', dialogKey, true);
    if (S.dialog && S.dialog.parentNode) S.dialog.parentNode.removeChild(S.dialog);
    var from = S.dialogFrom;
    S.dialog = null;
    S.dialogFrom = null;
    if (!keepFocus && from && from.isConnected && from.focus) from.focus();
  }

  function openCreate(prefill) {
    var name = h('input', { id: 'bot-name', value: prefill.name || '' });
    var task = h('textarea', { id: 'bot-task', rows: 6 });
    task.value = prefill.task || '';
    var wake = h('select', { id: 'bot-wake' }, [0, 15, 60, 1440].map(function (m) { return h('option', { value: String(m) }, t('wake' + m)); }));
    wake.value = '0';
    var mode = h('select', { id: 'bot-mode' }, ['auto', 'local', 'network'].map(function (m) { return h('option', { value: m }, t('mode_' + m)); }));
    var market = prefill.from || '';
    var msg = h('p', { class: 'error-line' });
    var fill = function (slug, n, tk, w) { market = slug; name.value = n; task.value = tk; wake.value = String(w); };
    PRESETS.forEach(function (p) { if (p.slug === market && !prefill.task) fill(p.slug, pick(p.name), pick(p.task), p.wake); });
    var presets = h('div', { class: 'row' }, PRESETS.map(function (p) {
      return h('button', { 'data-preset': p.slug, onclick: function () { fill(p.slug, pick(p.name), pick(p.task), p.wake); } }, pick(p.name));
    }));
    var teams = h('div', { class: 'row' }, (S.templates || []).map(function (tp) {
      return h('button', { 'data-team': tp.id, onclick: function () {
        var lines = [tp.name, tp.summary || ''];
        (tp.steps || []).forEach(function (s, i) {
          lines.push((i + 1) + '. ' + s.role + '：' + s.description + (s.requires_approval ? t('needsApproval') : ''));
        });
        fill('team:' + tp.id, tp.name, lines.join('\n'), tp.always_on ? 1440 : 0);
      } }, tp.name);
    }));
    var go = h('button', { class: 'primary', id: 'bot-create' }, t('create'));
    go.addEventListener('click', function () {
      if (!task.value.trim()) { msg.textContent = t('needTask'); task.focus(); return; }
      go.disabled = true;
      call('/api/hive/agents', { name: name.value.trim(), task: task.value.trim(), model_mode: mode.value, wake_minutes: Number(wake.value), from_market: market })
        .then(function (made) {
          closeDialog();
          if (made && made.id) S.selected = made.id;
          // The first bot waits for the sandbox, whose set-up its creation started.
          if (made && made.setup) { S.rootfs = made.setup; followRootfs(); }
          return loadAll();
        }).then(function () {
          if (location.hash.indexOf('?') >= 0) history.replaceState(null, '', '#/bots');
          redraw();
        }, function (e) { go.disabled = false; msg.textContent = e.message; });
    });
    openDialog(t('createTitle'), h('div', null,
      h('h3', null, t('presets')), presets, S.templates && S.templates.length ? [h('h3', null, t('teams')), teams] : null,
      h('label', null, t('name'), name), h('label', null, t('task'), task),
      h('div', { class: 'row' }, h('label', null, t('wake'), wake), h('label', null, t('model'), mode))),
    h('div', null, msg, h('div', { class: 'row' }, go, h('button', { onclick: function () { closeDialog(); } }, t('cancel')))));
  }

  function syncResultLines(r) {
    var out = [];
    var pushed = (r && r.pushed) || {}, pulled = (r && r.pulled) || {};
    out.push(h('p', { class: 'ok sync-done' }, t('syncDone', { a: pushed.chunks_uploaded || 0, b: pulled.chunks_downloaded || 0, c: pulled.log_pulled || 0 })));
    var conflicts = (r && r.conflicts) || [];
    if (conflicts.length) {
      out.push(h('p', { class: 'error-line' }, t('conflicts')));
      conflicts.forEach(function (c) {
        out.push(h('div', { class: 'row sync-conflict' }, h('code', null, c.path + ' ↔ ' + c.conflict_copy),
          h('button', { onclick: function () {
            var b = selectedBot();
            closeDialog();
            if (b) { S.computer = true; openPreview(b, c.conflict_copy); }
          } }, t('look'))));
      });
    }
    return out;
  }

  function syncHead(r) {
    if (!r) return null;
    var holder = r.lease && r.lease.holder;
    return h('div', { class: 'sync-head' },
      h('p', null, t('machine') + '：' + (r.machine || '') + ' · ' + t('logSeq') + ' #' + (r.seq || 0)),
      h('p', null, r.can_wake ? t('leaseHere') : t('leaseOther', { h: holder || '?' })),
      r.packages && r.packages.length ? h('div', null, h('strong', null, t('packages')), h('pre', null, [].concat(r.packages).join('\n'))) : null);
  }

  function openSync(b) {
    // The status's two lines hold their place until it comes, so that the choices below
    // do not move under the pointer when it does.
    var head = h('div', null, h('div', { class: 'sync-head' },
      h('p', { class: 'muted' }, t('machine') + '：…'), h('p', { class: 'muted' }, '…')));
    var mode = 'relay';
    var vm = S.vm || {};
    var relay = h('input', { id: 'sync-relay', value: vm.sync_peer_url || vm.default_relay || PLATFORM_RELAY });
    var folder = h('input', { id: 'sync-folder', value: vm.sync_folder || '' });
    var peer = h('input', { id: 'sync-peer', value: '' });
    var nearby = h('div', { class: 'row' });
    var fields = h('div', null);
    var result = h('div', { class: 'sync-result' });
    var modes = h('div', { class: 'row' });
    var paint = function () {
      clear(modes);
      [['relay', t('modeRelay')], ['folder', t('modeFolder')], ['peer', t('modePeer')]].forEach(function (m) {
        modes.appendChild(h('button', { class: 'pill-choice' + (mode === m[0] ? ' on' : ''), 'data-mode': m[0], onclick: function () { mode = m[0]; paint(); } }, m[1]));
      });
      clear(fields);
      if (mode === 'relay') fields.appendChild(h('label', null, t('relayAddr'), relay));
      else if (mode === 'folder') fields.appendChild(h('label', null, t('folder'), folder));
      else fields.appendChild(h('div', null, h('label', null, t('peerAddr'), peer), h('p', { class: 'muted' }, t('nearby')), nearby));
    };
    paint();
    var target = function () {
      if (mode === 'folder') return { folder: folder.value.trim() };
      return { peer_url: (mode === 'relay' ? relay : peer).value.trim() };
    };
    var run = function (path, btn) {
      btn.disabled = true;
      clear(result).appendChild(h('p', { class: 'muted' }, t('syncing')));
      call(agentPath(b.id, path), target()).then(function (r) {
        clear(result); syncResultLines(r).forEach(function (el) { result.appendChild(el); });
        clear(head).appendChild(syncHead(r));
      }, function (e) {
        clear(result).appendChild(h('p', { class: 'error-line' }, e.message));
      }).then(function () { btn.disabled = false; });
    };
    var now = h('button', { class: 'primary', id: 'sync-now' }, t('syncNow'));
    now.addEventListener('click', function () { run('/sync', now); });
    var here = h('button', { id: 'sync-here' }, t('bringHere'));
    here.addEventListener('click', function () { run('/bring-here', here); });
    openDialog(t('syncTitle'), h('div', null, head, modes, fields, h('div', { class: 'row' }, now, here), result));
    call(agentPath(b.id, '/sync')).then(function (r) { clear(head).appendChild(syncHead(r)); }, function () {});
    list('/api/hive/sync/peers', 'peers').then(function (peers) {
      peers.forEach(function (p) {
        nearby.appendChild(h('button', { 'data-peer': p.url, onclick: function () { mode = 'peer'; peer.value = p.url; paint(); } }, p.machine || p.url));
      });
    });
  }

  function openInbox() {
    var body = h('div', { class: 'bots-inbox' });
    var paint = function () {
      clear(body);
      if (!S.approvals.length && !S.briefings.length) body.appendChild(h('p', { class: 'muted' }, t('inboxEmpty')));
      var then = function () { return loadMeta().then(paint); };
      S.approvals.forEach(function (a) {
        var decide = function (decision) {
          // The Projects view sends {"approved", "note"} to the same route; the dispatcher reads either.
          call('/api/hive/approvals/' + encodeURIComponent(a.id) + '/resolve', { decision: decision }).then(then, fail);
        };
        body.appendChild(h('div', { class: 'card approval', 'data-approval': a.id },
          h('strong', null, '⚠ ' + t('approval') + ' · ' + (a.tool || '')), h('p', null, a.summary || a.target || ''),
          h('div', { class: 'row' }, h('button', { class: 'primary', onclick: function () { decide('approve'); } }, t('agree')),
            h('button', { onclick: function () { decide('reject'); } }, t('refuse')))));
      });
      S.briefings.forEach(function (b) {
        body.appendChild(h('div', { class: 'card briefing', 'data-briefing': b.id },
          h('strong', null, '✦ ' + (b.title || '')), h('p', null, b.summary || ''),
          h('button', { onclick: function () { call('/api/hive/briefings/' + encodeURIComponent(b.id) + '/read', {}).then(then, fail); } }, t('markRead'))));
      });
    };
    paint();
    openDialog(t('inboxTitle'), body);
  }

  // ---- the virtual machine ----
  function vmWord(vm) {
    if (!vm) return '';
    var state = vm.state;
    if (state === 'running' || state === 'starting' || state === 'stopped') return t('vm_' + state);
    if (state === 'missing_image' || state === 'missing') return t('vm_missing');
    return t('vm_unsupported');
  }
  function wslBox(vm, words) {
    var w = vm && vm.wsl;
    if (!w) return null;
    if (w.available && w.distro_imported) return h('span', { class: 'ok wsl' }, words.ready);
    var text = (words.en && w.message_en) || w.message || '';
    return h('span', { class: 'muted wsl' }, text, w.enable_command ? h('button', { class: 'wsl-copy', onclick: function () {
      (navigator.clipboard ? navigator.clipboard.writeText(w.enable_command) : Promise.reject(new Error('no clipboard'))).then(function () { T.toast(words.copied); }, fail);
    } }, words.copy) : null);
  }
  function setupText(st) {
    var done = Number(st.done) || 0, total = Number(st.total) || 0;
    var mb = function (n) { return (n / 1024 / 1024).toFixed(1); };
    var pct = total ? Math.floor(done * 100 / total) : 0;
    return t('downloading') + ' ' + mb(done) + ' / ' + mb(total) + ' MB (' + pct + '%)';
  }

  // Starts the image set-up and follows it until it leaves "installing"; `show` gets each state.
  function runSetup(show) {
    S.following = true;
    var tries = 0;
    var step = function (st) {
      S.setup = st;
      show(st);
      if (!st || st.state !== 'installing' || ++tries > SETUP_TRIES) { S.following = false; return; }
      setTimeout(function () {
        call('/api/hive/setup').then(step, function (e) { S.following = false; fail(e); });
      }, SETUP_MS);
    };
    return call('/api/hive/setup', {}).then(step, function (e) { S.following = false; fail(e); });
  }

  function vmBar() {
    var vm = S.vm, st = S.setup || {};
    var bar = h('div', { class: 'card row bots-vm', id: 'bots-vm' }, h('strong', null, t('vmBar')),
      h('span', { class: 'vm-state' }, vmWord(vm)), vm && vm.image_version ? h('span', { class: 'muted' }, t('image') + vm.image_version) : null,
      wslBox(vm, { ready: t('wslReady'), copy: t('copyEnable'), copied: t('copied'), en: lang === 'en' }));
    var line = h('span', { class: 'setup-line', id: 'bots-setup' });
    var show = function (s) {
      if (!s) { line.textContent = ''; return; }
      if (s.state === 'installing') line.textContent = setupText(s);
      else if (s.state === 'failed') line.textContent = t('setupFailed') + ((lang === 'en' && s.message_en) || s.message || '');
      else line.textContent = '';
    };
    show(st);
    var missing = vm && (vm.state === 'missing_image' || vm.state === 'missing');
    var newer = (vm && vm.upgrade_available) || st.state === 'upgrade_available';
    if ((missing || newer) && st.state !== 'installing') {
      bar.appendChild(h('button', { class: 'primary', id: 'bots-image', onclick: function (e) {
        e.target.disabled = true;
        runSetup(function (s) { show(s); if (s && s.state !== 'installing') loadMeta().then(redraw); });
      } }, missing ? t('download') : t('upgrade')));
    }
    bar.appendChild(line);
    if (vm && vm.state === 'running') bar.appendChild(h('button', { onclick: function (e) { act('/api/hive/vm/stop', {}, e.target); } }, t('stopVM')));
    bar.appendChild(h('button', { id: 'bots-inbox', onclick: openInbox }, t('inbox') + ' (' + (S.approvals.length + S.briefings.length) + ')'));
    bar.appendChild(h('a', { href: '#/account' }, t('vmSettings')));
    return bar;
  }

  // ---- the sandbox's root ----
  // Shown while the sandbox is not installed: what it is and a button, the set-up's lines
  // as the command line prints them with the bytes so far, or why it failed and a retry.
  function rootfsCard() {
    var st = S.rootfs;
    if (!st || st.state === 'ready') return null;
    var card = h('div', { class: 'card bots-rootfs', id: 'bots-rootfs', 'data-state': st.state });
    paintRootfs(card, st);
    return card;
  }
  function paintRootfs(card, st) {
    clear(card);
    card.setAttribute('data-state', st.state);
    card.appendChild(h('strong', null, t('rootfsTitle')));
    var start = function (e) {
      e.target.disabled = true;
      call('/api/hive/rootfs', {}).then(function (next) { S.rootfs = next; followRootfs(); paintRootfs(card, next); },
        function (err) { e.target.disabled = false; fail(err); });
    };
    if (st.state === 'missing') {
      card.appendChild(h('p', null, t('rootfsMissing', { size: st.size || '' })));
      card.appendChild(h('button', { class: 'primary', id: 'bots-rootfs-install', onclick: start }, t('rootfsInstall')));
    } else if (st.state === 'installing') {
      card.appendChild(h('p', null, t('rootfsInstalling')));
      var done = Number(st.done) || 0, total = Number(st.total) || 0;
      if (total > 0) {
        var pct = Math.min(100, Math.floor(done * 100 / total));
        card.appendChild(h('div', { class: 'row setup-bytes' }, h('progress', { id: 'bots-rootfs-bar', max: String(total), value: String(Math.min(done, total)) }),
          h('span', { class: 'muted' }, t('rootfsBytes', { a: (done / 1e6).toFixed(1), b: (total / 1e6).toFixed(1), p: pct }))));
      }
    } else if (st.state === 'failed') {
      card.appendChild(h('p', { class: 'error-line', id: 'bots-rootfs-failed' }, t('rootfsFailed') + ' ' + (st.message || '')));
      card.appendChild(h('button', { class: 'primary', id: 'bots-rootfs-retry', onclick: start }, t('rootfsRetry')));
    }
    if (st.lines && st.lines.length && st.state !== 'missing') {
      card.appendChild(h('pre', { class: 'terminal setup-log', id: 'bots-rootfs-log' }, st.lines.join('\n')));
    }
    if (st.waiting && st.waiting.length) {
      var names = st.waiting.map(function (n) { return n.length > 18 ? n.slice(0, 18) + '…' : n; }).join('、');
      card.appendChild(h('p', { class: 'muted', id: 'bots-rootfs-waiting' }, t('rootfsWaiting', { names: names })));
    }
  }
  // Follows the set-up in the core until it ends, the card repainted in place; then the
  // view is loaded again, with the bots that waited for it, the newest selected.
  function followRootfs() {
    if (S.followingRootfs) return;
    S.followingRootfs = true;
    var step = function () {
      if (!ctxNow || !ctxNow.current()) { S.followingRootfs = false; return; }
      call('/api/hive/rootfs').then(function (st) {
        var waited = S.rootfs && S.rootfs.waiting && S.rootfs.waiting.length;
        S.rootfs = st;
        var card = document.getElementById('bots-rootfs');
        if (st && st.state === 'installing') {
          if (card) paintRootfs(card, st);
          setTimeout(step, SETUP_MS);
          return;
        }
        S.followingRootfs = false;
        if (st && st.state === 'ready' && waited) S.selected = '';
        loadAll().then(function () { if (!S.dialog) redraw(); });
      }, function () { S.followingRootfs = false; });
    };
    setTimeout(step, SETUP_MS);
  }

  // ---- the view ----
  function startQuery() {
    var hash = location.hash;
    var q = hash.indexOf('?');
    if (q < 0) return null;
    var p = new URLSearchParams(hash.slice(q + 1));
    if (!p.has('from') && !p.has('task') && !p.has('new')) return null;
    return { from: p.get('from') || '', name: p.get('name') || '', task: p.get('task') || '' };
  }

  function draw(mount, ctx) {
    stopPolling();
    mountEl = mount; ctxNow = ctx;
    S.dialog = null;
    lang = pickLang();
    var templates = S.templates ? Promise.resolve(S.templates) : list('/api/hive/team-templates', 'templates');
    return Promise.all([loadAll(), templates]).then(function (r) {
      if (!ctx.current()) return;
      S.templates = r[1];
      redraw();
      var q = startQuery();
      if (q) openCreate(q);
      timer = setInterval(poll, POLL_MS);
      if (S.setup && S.setup.state === 'installing' && !S.following) followSetup();
      if (S.rootfs && S.rootfs.state === 'installing') followRootfs();
    });
  }

  // A set-up started elsewhere (or before a reload) is followed the same way.
  function followSetup() {
    S.following = true;
    var tries = 0;
    var step = function () {
      if (++tries > SETUP_TRIES || !ctxNow || !ctxNow.current()) { S.following = false; return; }
      call('/api/hive/setup').then(function (st) {
        S.setup = st;
        var line = document.getElementById('bots-setup');
        if (line && st && st.state === 'installing') line.textContent = setupText(st);
        if (st && st.state === 'installing') setTimeout(step, SETUP_MS);
        else { S.following = false; loadMeta().then(function () { if (!S.dialog) redraw(); }); }
      }, function () { S.following = false; });
    };
    setTimeout(step, SETUP_MS);
  }

  // ---- the account page's card of the local VM ----
  function clampStep(v, lo, hi, step, def) {
    var n = Math.round(Number(v));
    if (!isFinite(n)) return def;
    n = Math.min(hi, Math.max(lo, n));
    return lo + Math.round((n - lo) / step) * step;
  }

  function linuxCard(mount) {
    if (!mount) return;
    return call('/api/hive/vm').then(function (vm) { paintCard(mount, vm || {}); }, function (e) {
      clear(mount).appendChild(h('div', { class: 'card', id: 'linux' }, h('h2', null, '本机 Linux（Bot 电脑）'), h('p', { class: 'error-line' }, e.message)));
    });
  }

  function paintCard(mount, vm) {
    var savedLang = lang;
    lang = 'zh';  // the account page stays Chinese
    var mem = h('input', { type: 'number', id: 'vm-memory', min: 512, max: 32768, step: 256, value: String(vm.memory_mib || 2048) });
    var cache = h('input', { type: 'number', id: 'vm-cache', min: 2, max: 64, step: 1, value: String(vm.cache_gib || 8) });
    var failover = h('input', { type: 'checkbox', id: 'vm-failover', checked: !!vm.cloud_failover });
    var share = h('input', { type: 'checkbox', id: 'vm-share', checked: !!vm.share_idle });
    var peer = h('input', { id: 'vm-peer', value: vm.sync_peer_url || '', placeholder: 'https://' });
    var folder = h('input', { id: 'vm-folder', value: vm.sync_folder || '' });
    var msg = h('p', { class: 'muted', id: 'vm-msg' });
    var save = function () {
      var body = {
        memory_mib: clampStep(mem.value, 512, 32768, 256, 2048), cache_gib: clampStep(cache.value, 2, 64, 1, 8),
        share_idle: share.checked, cloud_failover: failover.checked, sync_peer_url: peer.value.trim(), sync_folder: folder.value.trim(),
      };
      mem.value = String(body.memory_mib); cache.value = String(body.cache_gib);
      // The card stays as it is, so what the person is typing elsewhere in it stays too.
      return call('/api/hive/vm/config', body).then(function () { msg.textContent = '已保存'; }, function (e) { msg.textContent = e.message; });
    };
    failover.addEventListener('change', save);
    share.addEventListener('change', save);
    var decision = vm.share_decision || {};
    var stats = vm.share_stats || {};
    var decisionText = typeof decision === 'string' ? decision : (decision.message || decision.reason || '');
    var served = typeof stats === 'object' ? (stats.served || stats.tasks_served || stats.served_tasks || 0) : 0;
    var setupLine = h('p', { class: 'muted', id: 'vm-setup' });
    var showSetup = function (s) {
      if (!s) return;
      if (s.state === 'installing') setupLine.textContent = setupText(s);
      else if (s.state === 'failed') setupLine.textContent = '镜像准备失败：' + (s.message || '');
      else { setupLine.textContent = ''; linuxCard(mount); }
    };
    var image = h('button', { id: 'vm-image', onclick: function () { runSetup(showSetup); } }, '下载 / 升级镜像');
    var stop = h('button', { id: 'vm-stop', onclick: function () {
      call('/api/hive/vm/stop', {}).then(function (next) { paintCard(mount, next || vm); }, function (e) { msg.textContent = e.message; });
    } }, '停止虚拟机');
    var card = h('div', { class: 'card', id: 'linux' }, h('h2', null, '本机 Linux（Bot 电脑）'),
      h('p', null, '状态：' + vmWord(vm) + (vm.image_version ? ' · 镜像 ' + vm.image_version : '')),
      vm.wsl ? h('p', { class: 'wsl-box' }, wslBox(vm, { ready: 'WSL2 已就绪', copy: '复制开启命令', copied: '已复制', en: false })) : null,
      h('label', { class: 'row' }, '内存（MiB）', mem), h('label', { class: 'row' }, '缓存盘（GiB）', cache),
      h('label', { class: 'row' }, failover, '电脑关机后由云端继续运行智能体（Always-On 自动接力，默认 1 个免费配额）'),
      h('label', { class: 'row' }, share, '空闲时帮网络跑分布式任务（公开档，插电且空闲时接任务挣积分）'),
      decisionText || served ? h('p', { class: 'muted', id: 'vm-share-info' }, [decisionText, served ? '已接任务 ' + served + ' 个' : ''].filter(Boolean).join(' · ')) : null,
      h('label', { class: 'row' }, '默认同步地址', peer), h('label', { class: 'row' }, '同步文件夹', folder),
      h('div', { class: 'row' }, h('button', { class: 'primary', id: 'vm-save', onclick: save }, '保存设置'), image, stop), setupLine, msg);
    lang = savedLang;
    clear(mount).appendChild(card);
  }

  T.view('bots', draw);
  T.view('linux', function (mount) { return linuxCard(mount); });
})();
