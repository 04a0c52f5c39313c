// The chat page: one conversation list of text answers, pictures and videos, kept in the
// browser's own database, with answers from the models the client's local model API offers.
// In the client it runs embedded: no key of its own, every call through the local server
// with X-Tamsel "1". On the public site (config.json says "embedded" false) it holds the
// account key itself, may reach the gateway through Oblivious HTTP relays and may pay
// with anonymous tokens. Answers are drawn from elements and text nodes only; model output never
// becomes markup of the page. The page's pure parts are on `DuvraChat` for the page tests.
(function () {
  'use strict';

  var BRAND = 'Tembra';
  var FEEDBACK_URL = (document.querySelector('meta[name="tembra-feedback"]') || {}).content || '';
  var MAX_CHARS = 20000, COUNT_FROM = 1500, MAX_FILE = 200 * 1024, MAX_PICS = 4;
  var PROJECT_NOTES_MAX = 120 * 1024, SHARE_MAX = 60000;
  var TEXT_TYPES = ['.txt', '.md', '.markdown', '.csv', '.json', '.yaml', '.yml', '.xml', '.html', '.css', '.js', '.ts', '.jsx', '.tsx', '.py', '.go', '.java', '.kt', '.c', '.h', '.cpp', '.hpp', '.cs', '.rs', '.rb', '.php', '.sh', '.sql', '.log'];
  var PIC_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];

  // ---- elements ----
  function h(tag, props) {
    var el = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (k) {
        var v = props[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'class') el.className = v;
        else if (k === 'style') Object.assign(el.style, v);
        else if (k.slice(0, 2) === 'on') el.addEventListener(k.slice(2), v);
        else if (k in el && k !== 'list' && k !== 'type') el[k] = v;
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    append(el, Array.prototype.slice.call(arguments, 2));
    return el;
  }
  function append(el, kids) {
    kids.forEach(function (c) {
      if (c === undefined || c === null || c === false) return;
      if (Array.isArray(c)) append(el, c);
      else el.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    });
    return el;
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }
  function $(id) { return document.getElementById(id); }
  function fmt(s) { var a = arguments; return s.replace(/\{(\d)\}/g, function (_, i) { return a[+i + 1]; }); }
  function ls(k, v) {
    try {
      if (v === undefined) return localStorage.getItem(k) || '';
      if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v);
    } catch (_) { /* storage refused: the setting lives for this page */ }
    return '';
  }
  function hex(bytes) { return Array.prototype.map.call(bytes, function (b) { return ('0' + b.toString(16)).slice(-2); }).join(''); }
  function newID() { return hex(crypto.getRandomValues(new Uint8Array(10))); }
  function chars(s) { return Array.from(String(s)).length; }

  // ---- error reporter ----
  var reported = new Set(), reports = 0;
  function report(code, message, stack) {
    message = String(message || '');
    if (message.length < 4 || reports >= 5) return;
    var key = code + '|' + message.slice(0, 120);
    if (reported.has(key)) return;
    reported.add(key); reports += 1;
    var body = { component: 'chat-ui', severity: 'error', code: code, message: message.slice(0, 500), stack: String(stack || '').slice(0, 2000), route: location.pathname || '/' };
    if (location.hostname === '127.0.0.1' || location.hostname === 'localhost') body.app = 'tembra-desktop';
    fetch('/api/client-error', { method: 'POST', headers: { 'X-Tamsel': '1', 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).catch(function () {});
  }
  window.addEventListener('error', function (e) {
    report('JS_ERROR', e.message, e.error && e.error.stack ? e.error.stack : (e.filename || '') + ':' + (e.lineno || 0) + ':' + (e.colno || 0));
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    report('JS_UNHANDLED_REJECTION', r && r.message ? r.message : String(r), r && r.stack ? r.stack : '');
  });

  // ---- the page's state ----
  var S = {
    config: {}, account: 'denied', tenant: '', balance: null, localOnly: false, models: [],
    conv: null, list: [], streaming: null, jobs: {}, urls: {}, tempMedia: {}, project: '', searchSeq: 0,
    secret: false, readOnly: false, mint: null, wallet: null,
  };
  var saveQueue = Promise.resolve();

  // ---- the browser database and its pseudo-routes ----
  var dbPromise = null;
  function db() {
    if (!dbPromise) {
      dbPromise = new Promise(function (resolve, reject) {
        var r = indexedDB.open('duvra-chat', 1);
        r.onupgradeneeded = function () { r.result.createObjectStore('chats'); r.result.createObjectStore('media'); };
        r.onsuccess = function () { resolve(r.result); };
        r.onerror = function () { reject(r.error); };
      });
      dbPromise.catch(function () { dbPromise = null; });
    }
    return dbPromise;
  }
  function idb(store, mode, work) {
    return db().then(function (d) {
      return new Promise(function (resolve, reject) {
        var t = d.transaction(store, mode), os = t.objectStore(store), out;
        var req = work(os);
        if (req) req.onsuccess = function () { out = req.result; };
        t.oncomplete = function () { resolve(out); };
        t.onerror = t.onabort = function () { reject(t.error || new Error('transaction failed')); };
      });
    });
  }
  function idbGet(store, key) { return idb(store, 'readonly', function (os) { return os.get(key); }); }
  function idbPut(store, key, v) { return idb(store, 'readwrite', function (os) { os.put(v, key); }); }
  function idbDel(store, key) { return idb(store, 'readwrite', function (os) { os.delete(key); }); }
  function idbAll(store, prefix) {
    return db().then(function (d) {
      return new Promise(function (resolve, reject) {
        var out = [], t = d.transaction(store, 'readonly');
        var c = t.objectStore(store).openCursor(IDBKeyRange.bound(prefix, prefix + '\uffff'));
        c.onsuccess = function () { var cur = c.result; if (!cur) return; out.push({ key: cur.key, value: cur.value }); cur.continue(); };
        t.oncomplete = function () { resolve(out); };
        t.onerror = function () { reject(t.error); };
      });
    });
  }

  var Vault = window.TembraChatVault;
  var LOCK_AFTER = 15 * 60 * 1000, lockTimer = null;
  function touchVault() {
    if (!Vault || !Vault.isUnlocked(S.tenant)) return;
    clearTimeout(lockTimer);
    lockTimer = setTimeout(function () { lockNow(); }, LOCK_AFTER);
  }
  function sealChat(rec) { return Vault && Vault.isUnlocked(S.tenant) ? Vault.sealChat(S.tenant, rec) : Promise.resolve(rec); }
  function openChat(rec) { return Vault && Vault.isEncryptedRecord(rec) ? Vault.openChat(S.tenant, rec) : Promise.resolve(rec); }
  function sealMedia(id, blob) { return Vault && Vault.isUnlocked(S.tenant) ? Vault.sealMedia(S.tenant, id, blob) : Promise.resolve({ type: blob.type, data: blob }); }
  function openMedia(rec) {
    if (Vault && Vault.isEncryptedRecord(rec)) return Vault.openMedia(S.tenant, rec);
    return Promise.resolve(rec.data instanceof Blob ? rec.data : new Blob([rec.data], { type: rec.type }));
  }
  function reply(status, data) { return { status: status, data: data }; }

  function summaries() {
    return idbAll('chats', S.tenant + '/').then(function (rows) {
      return rows.map(function (r) { var v = r.value; return { id: v.id, title: v.title, pinned: !!v.pinned, updated: v.updated || 0, enc: Vault && Vault.isEncryptedRecord(v) ? v : null }; });
    }).then(function (list) {
      // A sealed record keeps only "updated" and "pinned" outside: its title is read inside.
      return Promise.all(list.map(function (s) {
        if (!s.enc) return s;
        return openChat(s.enc).then(function (c) { return { id: c.id, title: c.title, pinned: !!c.pinned, updated: c.updated || 0 }; });
      }));
    }).then(function (list) { return list.sort(byListOrder); });
  }
  function byListOrder(a, b) { return (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0) || (b.updated || 0) - (a.updated || 0); }
  function normalChat(c, id) {
    var title = String(c.title || '').trim().slice(0, 80) || '新对话';
    return { id: id, title: title, system: String(c.system || '').slice(0, 4000), model: c.model || '', messages: Array.isArray(c.messages) ? c.messages : [], pinned: !!c.pinned, updated: Date.now(), projectId: c.projectId || '' };
  }
  function putChat(c) { return sealChat(c).then(function (rec) { return idbPut('chats', S.tenant + '/' + c.id, rec); }).then(function () { return c; }); }

  // Answers the storage paths of the page from the database, with a server's shapes.
  function local(path, method, body) {
    if (!S.tenant) return Promise.resolve(reply(401, { error: '还没有登录' }));
    var wipe = path === '/api/data' && method === 'DELETE';
    if (Vault && Vault.isLocked(S.tenant) && !wipe) return Promise.resolve(reply(423, { error: '本机加密保险箱已锁定' }));
    touchVault();
    var m;
    var work;
    if (path === '/api/chats' && method === 'GET') work = summaries().then(function (l) { return reply(200, l.map(function (s) { return { id: s.id, title: s.title, pinned: s.pinned, updated: s.updated }; })); });
    else if (path === '/api/chats' && method === 'POST') work = putChat(normalChat(body || {}, newID())).then(function (c) { return reply(201, c); });
    else if ((m = /^\/api\/chats\/([0-9a-f]{20})$/.exec(path))) {
      var key = S.tenant + '/' + m[1];
      work = idbGet('chats', key).then(function (rec) {
        if (!rec) return reply(404, { error: '这个浏览器里没有这条记录' });
        if (method === 'GET') return openChat(rec).then(function (c) { return reply(200, c); });
        if (method === 'PUT') return putChat(normalChat(body || {}, m[1])).then(function (c) { return reply(200, c); });
        if (method === 'DELETE') return idbDel('chats', key).then(dropOrphanMedia).then(function () { return reply(204, null); });
        return reply(405, { error: '不支持这样操作' });
      });
    } else if (path === '/api/media' && method === 'POST') {
      var id = newID();
      work = sealMedia(id, body).then(function (rec) { return idbPut('media', S.tenant + '/' + id, rec); }).then(function () { return reply(201, { id: id }); });
    } else if ((m = /^\/api\/media\/([0-9a-f]{20})$/.exec(path)) && method === 'GET') {
      work = idbGet('media', S.tenant + '/' + m[1]).then(function (rec) { return rec ? openMedia(rec).then(function (b) { return reply(200, b); }) : reply(404, { error: '这个浏览器里没有这条记录' }); });
    } else if (path === '/api/export' && method === 'GET') {
      work = idbAll('chats', S.tenant + '/').then(function (rows) { return Promise.all(rows.map(function (r) { return openChat(r.value); })); }).then(function (l) { return reply(200, l); });
    } else if (wipe) {
      work = Promise.all([idbAll('chats', S.tenant + '/'), idbAll('media', S.tenant + '/')]).then(function (both) {
        return Promise.all(both[0].map(function (r) { return idbDel('chats', r.key); }).concat(both[1].map(function (r) { return idbDel('media', r.key); })));
      }).then(function () { if (Vault) Vault.disable(S.tenant); return reply(204, null); });
    } else work = Promise.resolve(reply(404, { error: '这个浏览器里没有这条记录' }));
    return work.catch(function (e) {
      if (e && e.message === 'vault locked') return reply(423, { error: '本机加密保险箱已锁定' });
      return reply(500, { error: '这个浏览器没能存下来' });
    });
  }
  function dropOrphanMedia() {
    return Promise.all([idbAll('chats', S.tenant + '/'), idbAll('media', S.tenant + '/')]).then(function (both) {
      return Promise.all(both[0].map(function (r) { return openChat(r.value); })).then(function (chats) {
        var used = new Set();
        chats.forEach(function (c) { (c.messages || []).forEach(function (msg) { if (msg.media) used.add(msg.media); (msg.pics || []).forEach(function (p) { used.add(p); }); }); });
        return Promise.all(both[1].filter(function (r) { return !used.has(r.key.slice(S.tenant.length + 1)); }).map(function (r) { return idbDel('media', r.key); }));
      });
    });
  }
  function store(path, method, body) {
    return local(path, method || 'GET', body).then(function (r) {
      if (r.status >= 400) { var e = new Error(r.data && r.data.error || 'failed'); e.status = r.status; throw e; }
      return r.data;
    });
  }

  // ---- calls to the local server ----
  var ERR_WORDS = { 402: '点数用完了', 401: '密钥无效或已停用，请重新登录', 429: '请求太频繁，稍等一会儿再试', 502: '平台暂时连不上，稍后重试', 503: '平台暂时连不上，稍后重试', 504: '平台暂时连不上，稍后重试' };
  function errorText(status, text) {
    var msg = text || '';
    try {
      var d = JSON.parse(text);
      if (d && d.error && typeof d.error === 'object' && d.error.message) msg = d.error.message;
      else if (d && typeof d.error === 'string') msg = d.error;
      else if (d && typeof d.message === 'string') msg = d.message;
    } catch (_) { /* plain text */ }
    msg = String(msg).slice(0, 300);
    return (ERR_WORDS[status] || '请求失败') + '（' + status + '：' + msg + '）';
  }
  function netError() { var e = new Error('连不上平台，请检查网络后重试。'); e.status = 0; return e; }
  function isPublic() { return S.config.embedded === false; }
  function accountKey() { return isPublic() ? ls('duvra-chat-key') : ''; }
  // The gateway's routes live below the configured gateway, else beside the page.
  function gatewayURL(path) { return isPublic() && S.gatewayBase && /^\/v1\//.test(path) ? S.gatewayBase + path : path; }
  function call(path, init) {
    init = init || {};
    var headers = Object.assign({ 'X-Tamsel': '1' }, init.headers || {});
    if (init.json !== undefined) { headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(init.json); }
    var key = accountKey();
    if (key && !init.noKey && /^\/v1\//.test(path)) headers.Authorization = 'Bearer ' + key;
    return fetch(gatewayURL(path), { method: init.method || (init.body !== undefined ? 'POST' : 'GET'), headers: headers, body: init.body, signal: init.signal })
      .catch(function (e) { if (e && e.name === 'AbortError') throw e; throw netError(); });
  }
  function callJSON(path, init) {
    return call(path, init).then(function (r) {
      return r.text().then(function (t) {
        if (!r.ok) { var e = new Error(errorText(r.status, t)); e.status = r.status; e.body = t; throw e; }
        try { return JSON.parse(t); } catch (_) { return t; }
      });
    });
  }

  // ---- models ----
  function modelKind(id) {
    var s = String(id).toLowerCase();
    if (s.indexOf('embed') >= 0) return 'embed';
    if (/(^|[-_])(asr|tts)([-_]|$)/.test(s) || /kokoro|whisper|confucius4-r2t2/.test(s) || /(^|[^a-z0-9])r2t2([^a-z0-9]|$)/.test(s)) return 'audio';
    if (s === 'web-search') return 'tool';
    if (/video|wan|t2v|i2v|h3/.test(s)) return 'video';
    if (/image|flux|sdxl|stable/.test(s)) return 'image';
    return 'text';
  }
  function modelEntry(e) {
    return { id: String(e.id), kind: e.kind || modelKind(e.id), local: !!e.local, ready: e.local ? e.ready !== false : true, slow: !!e.slow, tps: Number(e.tps) || 0, size: Number(e.size) || 0, bench: !!e.bench };
  }
  var RANKS = { 'auto': 0, 'chat-strong': 1, 'code-default': 2, 'chat-default': 3, 'qwen4-35b-a3b': 20, 'qwen4-coder': 20.5, 'qwen4-35b': 20.5, 'deepseek-v4.1-flash': 21, 'deepseek-v4.1': 21, 'qwen3.8-27b': 22, 'qwen3-4b-instruct': 23, 'qwen3.6-35b-a3b': 80, 'inkling-2-small': 80, 'mimo-v2.6-flash': 80 };
  function modelRank(m) {
    if (m.local) return m.ready && !m.slow && !m.bench ? 10 : 90;
    return m.id in RANKS ? RANKS[m.id] : 50;
  }
  var LABELS = { 'auto': '自动（推荐）', 'chat-strong': '最强（聊天）', 'code-default': '编程（推荐）', 'chat-default': '快速（聊天）', 'video-default': '自动（视频）', 'qwen4-35b-a3b': 'Qwen4 35B-A3B', 'qwen3.8-27b': 'Qwen3.8 27B', 'qwen3-4b-instruct': 'Qwen3 4B' };
  function modelLabel(id) {
    var m = typeof id === 'object' ? id : (S.models.filter(function (x) { return x.id === id; })[0] || { id: String(id || '') });
    if (m.local) return m.id + (m.slow ? '（本机，较慢）' : '（本机）');
    if (LABELS[m.id]) return LABELS[m.id];
    if (m.id.indexOf('deepseek-v4.1') === 0) return 'DeepSeek V4.1 Flash 1017';
    if (m.id.indexOf('h3') >= 0) return 'MiniMax H3';
    return m.id;
  }
  // The picker's list: text models less the ones a newer sibling replaces, in rank order.
  function pickerModels(models, keep) {
    var ids = new Set(models.map(function (m) { return m.id; }));
    var drop = new Set();
    if (ids.has('deepseek-v4.1-flash')) drop.add('deepseek-v4.1');
    if (ids.has('qwen4-35b-a3b')) { drop.add('qwen4-35b'); drop.add('qwen4-coder'); }
    return models.filter(function (m) { return m.kind === 'text' && (!drop.has(m.id) || m.id === keep); }).sort(function (a, b) {
      var d = modelRank(a) - modelRank(b);
      if (d) return d;
      if (a.local && b.local) return (b.tps - a.tps) || (b.size - a.size);
      return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    });
  }
  function defaultModel(list, convModel, queryModel) {
    var has = function (id) { return list.some(function (m) { return m.id === id; }); };
    if (convModel && has(convModel)) return convModel;
    if (queryModel && has(queryModel)) return queryModel;
    var good = list.filter(function (m) { return m.local && m.ready && !m.slow && !m.bench; });
    var measured = good.filter(function (m) { return m.tps > 0; }).sort(function (a, b) { return b.tps - a.tps; });
    if (measured.length) return measured[0].id;
    if (good.length) return good.slice().sort(function (a, b) { return b.size - a.size; })[0].id;
    var named = ['auto', 'chat-strong', 'chat-default'].filter(has);
    if (named.length) return named[0];
    var ready = list.filter(function (m) { return m.local && m.ready; });
    return ready.length ? ready[0].id : (list[0] ? list[0].id : '');
  }
  function offered(kind) { return S.models.filter(function (m) { return m.kind === kind; }); }
  function isLocalModel(id) { return S.models.some(function (m) { return m.id === id && m.local; }); }
  // The router of a network conversation is a network model too: a local one may first
  // have to start its engine, and the answer would wait out the whole limit for it.
  function routingModel() {
    var text = offered('text').filter(function (m) { return !m.local; });
    var cd = text.filter(function (m) { return m.id === 'chat-default'; })[0];
    if (cd) return cd.id;
    var other = text.filter(function (m) { return m.id !== 'chat-strong' && m.id !== 'auto'; })[0];
    return other ? other.id : (text[0] ? text[0].id : '');
  }
  function makerModel(kind) {
    var list = offered(kind), chosen = ls('duvra-chat-' + kind + '-model');
    if (chosen && list.some(function (m) { return m.id === chosen; })) return chosen;
    var plain = list.filter(function (m) { return m.id.indexOf('h3') < 0; })[0];
    return plain ? plain.id : (list[0] ? list[0].id : '');
  }

  // ---- the kind of answer ----
  var CMD = /^\/(图|画|image|视频|video|文|text)(\s+|$)/i;
  var TEXT_WORDS = /代码|程序|函数|脚本|算法|教程|怎么|如何|为什么|是什么|原理|区别|\bcode\b|\bscript\b|\bfunction\b|\bhow (do|to|can)\b|\bwhy\b/i;
  var VIDEO_WORD = '(短视频|视频|短片|动画|影片)';
  var PIC_WORD = '(图片|图像|照片|插画|海报|壁纸|头像|封面|logo|漫画|手绘|图)';
  var MAKE = '(生成|制作|创作|给我|帮我|想要|来|做|拍|出|要)';
  var NO_STOP = '[^。！？!?.；;\\n]';
  var RE_VIDEO = [
    new RegExp(MAKE + NO_STOP + '{0,14}?' + VIDEO_WORD),
    new RegExp(NO_STOP + '{2,60}[的个段条]' + VIDEO_WORD),
    /\b(generate|create|make|render|produce)\b.{0,40}?\b(video|clip|animation|movie)s?\b/i,
  ];
  var RE_PIC = [
    new RegExp('(生成|制作|创作|给我|帮我|想要|来|做|拍|出|要|画|绘制|绘画|设计)' + NO_STOP + '{0,14}?' + PIC_WORD, 'i'),
    new RegExp(NO_STOP + '{1,60}的' + PIC_WORD, 'i'),
    /\b(draw|paint|sketch|illustrate|generate|create|make|render|show me)\b.{0,40}?\b(image|picture|photo|illustration|poster|logo|wallpaper|painting|drawing|portrait)s?\b/i,
  ];
  var BACK_VIDEO = /(做成|生成|拍成|制作成|变成).{0,6}?(视频|动画|短片)|拍(出来|下来)/;
  var BACK_PIC = /(画|绘制|生成|出)(出来|下来|一张|一幅|成图片|成图|吧|看看|图)|[按照].{0,6}?(画|绘制)|^(来一张|来张图|画吧|开始画|动手画|出图)/;

  // What the words of a message ask for: {kind: "text" | "image" | "video", text}.
  // ctx: {history: earlier messages exist, pics: pictures attached, image/video: offered}.
  function detectKind(raw, ctx) {
    ctx = ctx || {};
    var t = String(raw || '').trim();
    var cmd = CMD.exec(t);
    if (ctx.pics) return { kind: 'text', text: t };
    if (cmd) {
      var c = cmd[1].toLowerCase(), rest = t.slice(cmd[0].length).trim();
      if (c === '文' || c === 'text') return { kind: 'text', text: t };
      return { kind: c === '视频' || c === 'video' ? 'video' : 'image', text: rest };
    }
    if (TEXT_WORDS.test(t)) return { kind: 'text', text: t };
    if (ctx.history && chars(t) <= 30) {
      var s = t.replace(/^(好的|好|嗯|行|对|可以|那就|那)[，,、\s]+/, '');
      if (ctx.video && BACK_VIDEO.test(s)) return { kind: 'video', text: t };
      if (ctx.image && BACK_PIC.test(s)) return { kind: 'image', text: t };
    }
    if (RE_VIDEO.some(function (re) { return re.test(t); })) return { kind: 'video', text: t };
    // "画" opening a request; "画出来" alone refers back to something and asks for nothing new.
    if (/^画/.test(t) && t.replace(/^画(出来|下来|吧|看看|一下)?/, '').trim()) return { kind: 'image', text: t };
    if (RE_PIC.some(function (re) { return re.test(t); })) return { kind: 'image', text: t };
    return { kind: 'text', text: t };
  }

  // ---- thinking, fences, Markdown ----
  // Takes "<think>" sections out of an answer: {content, thinking, open}.
  function splitThinking(content, thinking) {
    var think = thinking || '', out = '', rest = String(content || ''), open = false;
    for (;;) {
      var i = rest.search(/<think>/i);
      if (i < 0) { out += rest; break; }
      out += rest.slice(0, i);
      rest = rest.slice(i + 7);
      var j = rest.search(/<\/think>/i);
      if (j < 0) { think += (think ? '\n' : '') + rest; open = true; break; }
      think += (think ? '\n' : '') + rest.slice(0, j);
      rest = rest.slice(j + 8);
    }
    return { content: out.replace(/^\s*\n/, '').replace(/^(\s*\n)+/, ''), thinking: think.trim(), open: open };
  }
  // Splits text into [{type: "text", text} | {type: "code", lang, code, closed}].
  function parseFences(text) {
    var lines = String(text).split('\n'), parts = [], buf = [], block = null;
    function flush() { if (buf.length) parts.push({ type: 'text', text: buf.join('\n') }); buf = []; }
    lines.forEach(function (line) {
      if (block) {
        var close = /^\s*(`{3,}|~{3,})\s*$/.exec(line);
        if (close && close[1][0] === block.ch && close[1].length >= block.len) { parts.push({ type: 'code', lang: block.lang, code: block.lines.join('\n'), closed: true }); block = null; return; }
        block.lines.push(line);
        return;
      }
      var open = /^\s*(`{3,}|~{3,})\s*([^\s`]*)/.exec(line);
      if (open && !(open[1][0] === '`' && line.slice(line.indexOf(open[1]) + open[1].length).indexOf('`') >= 0)) {
        flush();
        block = { ch: open[1][0], len: open[1].length, lang: open[2] || '', lines: [] };
        return;
      }
      buf.push(line);
    });
    flush();
    if (block) parts.push({ type: 'code', lang: block.lang, code: block.lines.join('\n'), closed: false });
    return parts;
  }
  var ALIASES = { js: 'javascript', jsx: 'javascript', mjs: 'javascript', node: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python', python3: 'python', golang: 'go', 'c++': 'cpp', cc: 'cpp', hpp: 'cpp', h: 'c', 'c#': 'csharp', cs: 'csharp', rs: 'rust', sh: 'bash', shell: 'bash', zsh: 'bash', console: 'bash', yml: 'yaml', scss: 'css', htm: 'html', md: 'markdown', kt: 'kotlin' };
  var EXTS = { python: 'py', javascript: 'js', typescript: 'ts', go: 'go', java: 'java', kotlin: 'kt', c: 'c', cpp: 'cpp', csharp: 'cs', rust: 'rs', bash: 'sh', json: 'json', html: 'html', css: 'css', sql: 'sql', yaml: 'yml', xml: 'xml', markdown: 'md', svg: 'svg' };
  function langOf(l) { l = String(l || '').toLowerCase(); return ALIASES[l] || l; }

  function safeHref(u) { return /^https?:\/\//i.test(u) ? u : ''; }
  function inline(text) {
    var out = [], re = /`([^`]+)`|~~([^~]+)~~|\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\(([^)\s]+)\)/g, last = 0, m;
    while ((m = re.exec(text))) {
      if (m.index > last) out.push(text.slice(last, m.index));
      if (m[1] !== undefined) out.push(h('code', { class: 'inline' }, m[1]));
      else if (m[2] !== undefined) out.push(h('del', null, inline(m[2])));
      else if (m[3] !== undefined) out.push(h('strong', null, inline(m[3])));
      else if (m[4] !== undefined) out.push(h('em', null, inline(m[4])));
      else {
        var href = safeHref(m[6]);
        out.push(href ? h('a', { href: href, target: '_blank', rel: 'noopener noreferrer' }, m[5]) : m[0]);
      }
      last = re.lastIndex;
    }
    if (last < text.length) out.push(text.slice(last));
    return out;
  }
  function markdown(text) {
    var lines = String(text).split('\n'), out = [], i = 0, para = [];
    function endPara() { if (para.length) out.push(h('p', null, inline(para.join('\n')))); para = []; }
    var LIST = /^(\s*)([-*+]|\d+[.)])\s+(.*)$/;
    while (i < lines.length) {
      var line = lines[i], m;
      if (!line.trim()) { endPara(); i++; continue; }
      if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) { endPara(); out.push(h(m[1].length <= 2 ? 'h3' : 'h4', null, inline(m[2]))); i++; continue; }
      if (/^\s*([-*])(\s*\1){2,}\s*$/.test(line)) { endPara(); out.push(h('hr')); i++; continue; }
      if (/^\s*>/.test(line)) {
        endPara(); var q = [];
        while (i < lines.length && /^\s*>/.test(lines[i])) q.push(lines[i++].replace(/^\s*>\s?/, ''));
        out.push(h('blockquote', null, markdown(q.join('\n')))); continue;
      }
      if (/^\s*\|.*\|\s*$/.test(line) && i + 1 < lines.length && /^[\s|:-]+$/.test(lines[i + 1]) && lines[i + 1].indexOf('-') >= 0) {
        endPara();
        var cells = function (l) { return l.trim().replace(/^\||\|$/g, '').split('|').map(function (c) { return c.trim(); }); };
        var head = cells(line), rows = []; i += 2;
        while (i < lines.length && /^\s*\|.*\|\s*$/.test(lines[i])) rows.push(cells(lines[i++]));
        out.push(h('table', null, h('thead', null, h('tr', null, head.map(function (c) { return h('th', null, inline(c)); }))),
          h('tbody', null, rows.map(function (r) { return h('tr', null, r.map(function (c) { return h('td', null, inline(c)); })); }))));
        continue;
      }
      if (LIST.test(line)) {
        endPara();
        var items = [];
        while (i < lines.length && (m = LIST.exec(lines[i]))) { items.push({ indent: m[1].replace(/\t/g, '    ').length, ordered: /\d/.test(m[2]), text: m[3] }); i++; }
        out.push(buildList(items));
        continue;
      }
      para.push(line); i++;
    }
    endPara();
    return out;
  }
  // Items of one run of list lines into nested lists; a bullet and a number never share one.
  function buildList(items) {
    var roots = [], stack = [];
    items.forEach(function (it) {
      while (stack.length && stack[stack.length - 1].indent >= it.indent && !(stack[stack.length - 1].indent === it.indent && stack[stack.length - 1].ordered === it.ordered)) stack.pop();
      var top = stack[stack.length - 1];
      var li = h('li', null, inline(it.text));
      if (top && top.indent === it.indent && top.ordered === it.ordered) { top.el.appendChild(li); top.last = li; return; }
      var list = { indent: it.indent, ordered: it.ordered, el: h(it.ordered ? 'ol' : 'ul', null, li), last: li };
      if (top && top.indent < it.indent) top.last.appendChild(list.el); else roots.push(list.el);
      stack.push(list);
    });
    return roots;
  }

  // ---- highlighting ----
  var KW = {
    javascript: 'async await break case catch class const continue default delete do else export extends false finally for from function if import in instanceof let new null of return static super switch this throw true try typeof undefined var void while yield',
    python: 'and as assert async await break class continue def del elif else except False finally for from global if import in is lambda None nonlocal not or pass raise return True try while with yield self',
    go: 'break case chan const continue default defer else fallthrough for func go goto if import interface map package range return select struct switch type var nil true false',
    java: 'abstract boolean break byte case catch char class const continue default do double else enum extends final finally float for if implements import instanceof int interface long new null package private protected public return short static super switch this throw throws try void volatile while true false',
    c: 'auto break case char const continue default do double else enum extern float for goto if int long register return short signed sizeof static struct switch typedef union unsigned void volatile while NULL',
    rust: 'as async await break const continue crate else enum extern false fn for if impl in let loop match mod move mut pub ref return self Self static struct super trait true type unsafe use where while',
    bash: 'if then else elif fi for while do done case esac in function return local export echo exit',
    sql: 'select from where insert into values update set delete create table drop alter join left right inner outer on group by order having limit and or not null as distinct primary key',
    css: '', json: 'true false null', yaml: 'true false null yes no',
  };
  KW.typescript = KW.javascript + ' interface type enum implements private public readonly';
  KW.cpp = KW.c + ' class namespace template typename public private protected virtual new delete this true false nullptr using std';
  KW.csharp = KW.java + ' namespace using var string bool async await';
  KW.kotlin = 'fun val var class object interface if else when for while return null true false is in package import';
  var MARKUP = { html: 1, xml: 1, svg: 1 };
  function highlight(code, lang) {
    if (code.length > 30000 || !(lang in KW || lang in MARKUP)) return [code];
    if (lang in MARKUP) return tokens(code, /(<!--[\s\S]*?-->)|(<\/?[\w:-]+)|("[^"]*"|'[^']*')|([\w:-]+)(?==)/g, ['tk-com', 'tk-tag', 'tk-str', 'tk-attr']);
    var hashCom = lang === 'python' || lang === 'bash' || lang === 'yaml';
    var com = hashCom ? '#[^\\n]*' : lang === 'sql' ? '--[^\\n]*|/\\*[\\s\\S]*?\\*/' : lang === 'json' ? '(?!)' : lang === 'css' ? '/\\*[\\s\\S]*?\\*/' : '//[^\\n]*|/\\*[\\s\\S]*?\\*/';
    var str = lang === 'python' ? '"""[\\s\\S]*?"""|\'\'\'[\\s\\S]*?\'\'\'|"(?:\\\\.|[^"\\\\\\n])*"|\'(?:\\\\.|[^\'\\\\\\n])*\'' : '"(?:\\\\.|[^"\\\\\\n])*"|\'(?:\\\\.|[^\'\\\\\\n])*\'|`(?:\\\\.|[^`\\\\])*`';
    var kws = KW[lang] ? '\\b(?:' + KW[lang].split(' ').join('|') + ')\\b' : '(?!)';
    var re = new RegExp('(' + com + ')|((?:' + str + ')(?=\\s*:))|(' + str + ')|(\\b(?:0x[0-9a-fA-F]+|\\d+(?:\\.\\d+)?(?:[eE][-+]?\\d+)?)(?:px|em|rem|%|ms|s)?\\b)|(\\$\\{?\\w+\\}?)|(' + kws + ')|([A-Za-z_][\\w-]*(?=\\())|(\\b[A-Z][A-Za-z0-9_]*\\b)|(^\\s*[\\w-]+(?=\\s*:))', 'gm');
    var keyClass = lang === 'json' || lang === 'yaml' ? 'tk-key' : 'tk-str';
    var propClass = lang === 'css' || lang === 'yaml' ? 'tk-key' : null;
    return tokens(code, re, ['tk-com', keyClass, 'tk-str', 'tk-num', lang === 'bash' ? 'tk-var' : null, 'tk-kw', 'tk-fn', 'tk-type', propClass]);
  }
  function tokens(code, re, classes) {
    var out = [], last = 0, m;
    while ((m = re.exec(code))) {
      if (m[0] === '') { re.lastIndex++; continue; }
      var g = 1; while (g < m.length && m[g] === undefined) g++;
      var cls = classes[g - 1];
      if (m.index > last) out.push(code.slice(last, m.index));
      out.push(cls ? h('span', { class: cls }, m[0]) : m[0]);
      last = re.lastIndex;
    }
    if (last < code.length) out.push(code.slice(last));
    return out;
  }

  // ---- SVG pictures ----
  // Whether the text is one well-formed XML element. The browser's XML parser reports its
  // errors as a styled element, which the page's content policy refuses, so text that would
  // not parse never reaches it.
  function wellFormed(text) {
    var t = text.replace(/<!--[\s\S]*?-->|<!\[CDATA\[[\s\S]*?\]\]>|<\?[\s\S]*?\?>|<!DOCTYPE[^>]*>/gi, '');
    var re = /<(\/?)([A-Za-z_][\w:.-]*)((?:\s+[A-Za-z_][\w:.-]*\s*=\s*(?:"[^"<]*"|'[^'<]*'))*)\s*(\/?)>/g;
    var stack = [], last = 0, roots = 0, m;
    var plain = function (s) { return s.indexOf('<') < 0 && !/&(?!(?:[A-Za-z][\w.-]*|#\d+|#x[0-9a-fA-F]+);)/.test(s); };
    while ((m = re.exec(t))) {
      var between = t.slice(last, m.index);
      if (!plain(between) || (!stack.length && between.trim())) return false;
      last = re.lastIndex;
      if (m[1]) { if (m[4] || stack.pop() !== m[2]) return false; continue; }
      if (!stack.length) roots++;
      if (!m[4]) stack.push(m[2]);
    }
    return !stack.length && roots === 1 && !t.slice(last).trim();
  }
  // The cleaned SVG text, or null when it does not parse as an svg element.
  function cleanSVG(text) {
    var noEvents = String(text).replace(/\s+on[a-z0-9_-]*\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/gi, '');
    if (!wellFormed(noEvents)) return null;
    var doc = new DOMParser().parseFromString(noEvents, 'image/svg+xml');
    var root = doc.documentElement;
    if (!root || root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length) return null;
    ['script', 'foreignObject', 'iframe', 'object', 'embed', 'audio', 'video'].forEach(function (name) {
      Array.prototype.slice.call(root.getElementsByTagNameNS('*', name)).forEach(function (el) { el.remove(); });
    });
    Array.prototype.slice.call(root.getElementsByTagNameNS('*', 'style')).forEach(function (st) {
      st.textContent = st.textContent.replace(/@import[^;]*;?/gi, '').replace(/url\(\s*(['"]?)(?!#)[^)]*\1\s*\)/gi, 'none');
    });
    var all = [root].concat(Array.prototype.slice.call(root.getElementsByTagName('*')));
    all.forEach(function (el) {
      Array.prototype.slice.call(el.attributes).forEach(function (a) {
        var n = a.name.toLowerCase();
        if (n.indexOf('on') === 0) el.removeAttribute(a.name);
        else if ((n === 'href' || n === 'xlink:href') && a.value.trim()[0] !== '#') el.removeAttributeNode(a);
        else if (n === 'style' && /url\(\s*['"]?(?!#)/i.test(a.value)) el.removeAttribute(a.name);
      });
    });
    root.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
    if (!root.getAttribute('viewBox')) {
      var w = parseFloat(root.getAttribute('width')), hh = parseFloat(root.getAttribute('height'));
      root.setAttribute('viewBox', w > 0 && hh > 0 ? '0 0 ' + w + ' ' + hh : '0 0 512 512');
    }
    root.removeAttribute('width'); root.removeAttribute('height');
    return new XMLSerializer().serializeToString(root);
  }
  function svgDataURL(svg) { return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg); }
  function graphic(source) {
    var cleaned = cleanSVG(source);
    if (cleaned === null) return null;
    var code = h('pre', { hidden: true }, source);
    var btn = h('button', { class: 'link', onclick: function () { code.hidden = !code.hidden; btn.textContent = code.hidden ? '查看代码' : '收起代码'; } }, '查看代码');
    return h('div', { class: 'graphic' }, h('img', { src: svgDataURL(cleaned), alt: '图形' }),
      h('div', { class: 'meta' }, btn, h('button', { class: 'link', onclick: function () { download(new Blob([cleaned], { type: 'image/svg+xml' }), 'tembra-graphic.svg'); } }, '保存')), code);
  }
  function isSVGCode(lang, code) {
    return (lang === '' || lang === 'svg' || lang === 'xml' || lang === 'html') && /^\s*(<\?xml[^>]*>\s*)?<svg[\s>]/i.test(code);
  }

  function codeBlock(part, streaming) {
    var lang = langOf(part.lang);
    if (isSVGCode(lang, part.code)) {
      if (!part.closed || !/<\/svg>\s*$/i.test(part.code)) { if (streaming) return h('p', { class: 'note' }, '正在画图形…'); }
      else { var g = graphic(part.code); if (g) return g; }
    }
    var pre = h('pre', null, h('code', null, highlight(part.code, lang)));
    var box = h('div', { class: 'code' });
    var wrap = h('button', { onclick: function () { box.classList.toggle('wrap'); wrap.textContent = box.classList.contains('wrap') ? '不换行' : '换行'; } }, '换行');
    var head = h('div', { class: 'head' }, h('span', { class: 'lang' }, part.lang || '代码'), wrap);
    var frame = null;
    if (lang === 'html' && /<[a-z!][^>]*>/i.test(part.code)) {
      var pv = h('button', { onclick: function () {
        if (frame) { frame.remove(); frame = null; pv.textContent = '预览'; return; }
        // No permissions at all: no script, form or outside access runs in the preview.
        frame = h('iframe', { sandbox: '', title: '预览' });
        frame.setAttribute('sandbox', '');
        frame.srcdoc = part.code;
        box.appendChild(frame); pv.textContent = '收起预览';
      } }, '预览');
      head.appendChild(pv);
    }
    head.appendChild(h('button', { onclick: function () { download(new Blob([part.code], { type: 'text/plain' }), 'code.' + (EXTS[lang] || 'txt')); } }, '下载'));
    head.appendChild(copyButton(function () { return part.code; }));
    return append(box, [head, pre]);
  }
  function textPart(text, streaming) {
    var out = [], rest = text, m;
    var re = /<svg[\s>][\s\S]*?<\/svg>/i;
    while ((m = re.exec(rest))) {
      out = out.concat(markdown(rest.slice(0, m.index)));
      out.push(graphic(m[0]) || h('div', { class: 'code' }, h('pre', null, m[0])));
      rest = rest.slice(m.index + m[0].length);
    }
    var open = rest.search(/<svg[\s>]/i);
    if (open >= 0 && streaming) { out = out.concat(markdown(rest.slice(0, open))); out.push(h('p', { class: 'note' }, '正在画图形…')); }
    else out = out.concat(markdown(rest));
    return out;
  }
  // The body of an answer's text: fences, SVG pictures and Markdown.
  function renderAnswer(content, streaming) {
    return parseFences(content).map(function (p) { return p.type === 'code' ? codeBlock(p, streaming) : textPart(p.text, streaming); });
  }

  function copyButton(get) {
    return h('button', { onclick: function () { if (navigator.clipboard) navigator.clipboard.writeText(get()).then(function () { notice('已复制', true); }, function () {}); } }, '复制');
  }
  function download(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = h('a', { href: url, download: name });
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 30000);
  }

  // ---- layout ----
  var els = {};
  function buildPage() {
    var side = clear($('side'));
    els.search = h('input', { class: 'search', type: 'search', placeholder: '搜索对话（Ctrl+K）', oninput: onSearchInput });
    els.list = h('div', { class: 'list', id: 'chat-list' });
    els.bots = h('div', { class: 'bots' });
    els.projects = h('div', { class: 'projects' });
    els.accountEntry = h('a', { class: 'account', id: 'account-entry', href: '/#/account' });
    var links = [['/#/imagine', '创作'], ['/#/imagine#works', '作品'], ['/#/spaces', '空间'], ['/#/build', '搭建'], ['/#/voice', '语音'], ['/#/local', '本机模型'], ['/#/share', '共享 GPU'], ['/#/bots', '机器人'], ['/console/agents', '智能体']];
    append(side, [
      h('div', { class: 'brand' }, h('img', { src: '/chat/logo.svg', alt: '' }), BRAND),
      h('button', { class: 'new primary', onclick: function () { if (!refuseWhileStreaming()) newConversation(); } }, '新对话'),
      els.search,
      h('nav', null, links.map(function (l) { return h('a', { href: l[0] }, l[1]); }),
        FEEDBACK_URL ? h('a', { href: FEEDBACK_URL, target: '_blank', rel: 'noopener noreferrer' }, '反馈') : null),
      els.bots, els.projects, els.list, els.accountEntry,
    ]);
    var bar = clear($('bar'));
    els.picker = h('select', { id: 'model-picker', 'aria-label': '模型', onchange: function () { if (S.conv) S.conv.model = els.picker.value; paintHint(); } });
    els.think = h('input', { type: 'checkbox', id: 'think-switch', checked: ls('duvra-chat-think') === 'on', onchange: function () { ls('duvra-chat-think', els.think.checked ? 'on' : null); } });
    els.web = h('input', { type: 'checkbox', id: 'web-switch', checked: ls('duvra-chat-web') !== 'off', onchange: function () { ls('duvra-chat-web', els.web.checked ? null : 'off'); } });
    els.webLabel = h('label', null, els.web, '联网');
    els.secretBox = h('input', { type: 'checkbox', id: 'secret-switch', onchange: function () { S.secret = els.secretBox.checked; ls('duvra-chat-secret', S.secret ? 'on' : null); paintWallet(); } });
    els.secretLabel = h('label', { id: 'secret-label' }, els.secretBox, '机密');
    els.anonBox = h('input', { type: 'checkbox', id: 'anon-switch', onchange: function () { anonSwitched(); } });
    els.anonBalance = h('small', { id: 'anon-balance' });
    els.anonLabel = h('label', { id: 'anon-label', hidden: true }, els.anonBox, '匿名付费', els.anonBalance);
    els.balance = h('span', { class: 'balance', id: 'balance' });
    els.lockBtn = h('button', { id: 'lock-button', hidden: true, onclick: function () { lockNow(); } }, '锁定');
    append(bar, [els.picker, h('label', null, els.think, '思考'), els.webLabel, els.secretLabel, els.anonLabel, h('span', { class: 'grow' }), els.balance,
      h('button', { id: 'projects-button', onclick: function () { projectsDialog(); } }, '项目'),
      h('button', { onclick: function () { convSettings(); } }, '对话设置'),
      h('button', { onclick: function () { shareConversation(); } }, '分享'),
      h('button', { onclick: function () { exportConversation(); } }, '导出'),
      els.lockBtn, h('button', { id: 'settings-button', onclick: function () { pageSettings(); } }, '设置')]);
    var comp = clear($('composer'));
    els.input = h('textarea', { id: 'input', rows: 2, placeholder: '输入消息…', oninput: onInput, onkeydown: onKey, onpaste: onPaste });
    els.send = h('button', { class: 'primary', id: 'send', onclick: function () { if (S.streaming) stopAnswer(); else send(); } }, '发送');
    els.file = h('input', { type: 'file', id: 'file-input', hidden: true, multiple: true, onchange: function () { addFiles(els.file.files); els.file.value = ''; } });
    els.attach = h('button', { id: 'attach', onclick: function () { els.file.click(); } }, '附件');
    els.mic = h('button', { id: 'mic', onclick: toggleVoice, hidden: !(navigator.mediaDevices && navigator.mediaDevices.getUserMedia && window.AudioContext) }, '语音');
    els.pics = h('div', { class: 'pics' });
    els.count = h('div', { class: 'count', id: 'count', hidden: true });
    els.notice = h('div', { class: 'notice', id: 'notice', hidden: true });
    els.hint = h('div', { class: 'hint', id: 'hint' });
    append(comp, [els.pics, h('div', { class: 'row' }, els.attach, els.file, els.mic, els.input, els.send), els.count, els.notice, els.hint]);
    paintAccount();
    applyTheme();
  }
  function paintAccount() {
    if (!els.accountEntry) return;
    var name = S.localOnly ? '本机' : /^try-/.test(S.tenant) ? '体验账户' : S.tenant;
    clear(els.accountEntry);
    append(els.accountEntry, [name, h('small', null, S.localOnly ? '只用这台电脑' : '账户')]);
    els.webLabel.hidden = S.localOnly;
    paintHint();
    els.balance.hidden = S.localOnly || S.balance === null;
    if (S.balance !== null) els.balance.textContent = '余额 ' + S.balance;
    // The secret switch needs trusted verifiers: inside the client only a stored own set.
    var v = trustSet();
    els.secretLabel.hidden = !(v.quorum >= 1);
    if (els.secretLabel.hidden) { S.secret = false; els.secretBox.checked = false; } else { S.secret = ls('duvra-chat-secret') === 'on'; els.secretBox.checked = S.secret; }
    // Anonymous payment needs the public site's mint, and pays only sealed requests.
    els.anonLabel.hidden = !(isPublic() && S.wallet && !els.secretLabel.hidden);
    els.anonBox.checked = !els.anonLabel.hidden && ls('duvra-chat-anon') === 'on';
    paintWallet();
    els.lockBtn.hidden = !(Vault && Vault.isEnabled(S.tenant));
    paintPicker();
  }
  function trustSet() {
    var own = null;
    try { own = JSON.parse(ls('duvra-chat-verifiers') || 'null'); } catch (_) { own = null; }
    if (own && typeof own === 'object' && Number(own.quorum) >= 1 && own.verifiers) return { verifiers: own.verifiers, quorum: Number(own.quorum) };
    return { verifiers: S.config.verifiers || {}, quorum: Number(S.config.quorum) || 0 };
  }
  // The hint follows the chosen model: a conversation on this computer keeps its words here,
  // and with the web switch on only the search words shown in the answer leave.
  function paintHint() {
    if (!els.hint) return;
    var local = S.localOnly || isLocalModel(els.picker && els.picker.value);
    els.hint.textContent = !local ? 'Enter 发送，Shift+Enter 换行。内容可能由志愿者节点运行，请勿输入隐私或机密。'
      : S.localOnly ? '在这台电脑上运行，不联网也能用。' : '在这台电脑上运行，不联网也能用。开着“联网”时，只有回答里显示的搜索词会发到网上。';
  }
  function paintPicker() {
    var keep = S.conv && S.conv.model;
    var list = pickerModels(S.models, keep);
    var query = new URLSearchParams(location.search).get('model');
    var choice = defaultModel(list, keep, query);
    clear(els.picker);
    list.forEach(function (m) { els.picker.appendChild(h('option', { value: m.id }, modelLabel(m))); });
    els.picker.value = choice;
    els.picker.hidden = list.length < 2;
    els.send.disabled = !list.length && !S.streaming;
    paintHint();
  }
  function applyTheme() {
    var t = ls('duvra-chat-theme');
    if (t) document.documentElement.setAttribute('data-theme', t); else document.documentElement.removeAttribute('data-theme');
  }
  function notice(text, soft) {
    if (!els.notice) return;
    els.notice.textContent = text || '';
    els.notice.hidden = !text;
    els.notice.classList.toggle('soft', !!soft);
  }
  function onInput() {
    var n = chars(els.input.value);
    els.count.hidden = n < COUNT_FROM;
    els.count.textContent = n + ' / ' + MAX_CHARS;
  }
  function onKey(e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); if (!S.streaming) send(); }
    else if (e.key === 'ArrowUp' && !els.input.value && S.conv) {
      var idx = lastIndex(S.conv.messages, 'user');
      if (idx >= 0) { e.preventDefault(); editMessage(idx); }
    }
  }
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && openDialog) { e.preventDefault(); openDialog.close(); return; }
    if (e.key === 'Escape' && S.streaming) { e.preventDefault(); stopAnswer(); }
    if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K') && els.search) { e.preventDefault(); els.search.focus(); }
  });
  function lastIndex(list, role) { for (var i = list.length - 1; i >= 0; i--) if (list[i].role === role) return i; return -1; }

  // ---- the conversation list ----
  function dayHeading(t, now) {
    var d0 = new Date(now); d0.setHours(0, 0, 0, 0);
    var start = d0.getTime(), day = 86400000;
    if (t >= start) return '今天';
    if (t >= start - day) return '昨天';
    if (t >= start - 7 * day) return '过去 7 天';
    return '更早';
  }
  function refreshList() {
    if (ls('duvra-chat-save') === 'off') { S.list = []; paintList(); return Promise.resolve(); }
    return store('/api/chats').then(function (l) { S.list = l; paintList(); }, function () { paintList(); });
  }
  function projectMap() { try { return JSON.parse(ls('duvra-chat-proj-map') || '{}') || {}; } catch (_) { return {}; } }
  function paintList(hits) {
    if (!els.list) return;
    clear(els.list);
    var map = projectMap();
    var q = els.search.value.trim().toLowerCase();
    var list = hits || S.list.filter(function (s) { return !q || String(s.title).toLowerCase().indexOf(q) >= 0; });
    if (S.project) list = list.filter(function (s) { return map[s.id] === S.project; });
    if (!list.length) {
      els.list.appendChild(h('div', { class: 'empty' }, ls('duvra-chat-save') === 'off' ? '保存对话已关闭，对话只在这个页面里' : S.project ? '这个项目里还没有对话' : '还没有对话'));
      return;
    }
    var now = Date.now(), last = '';
    list.forEach(function (s) {
      var g = s.pinned ? '置顶' : dayHeading(s.updated, now);
      if (g !== last) { els.list.appendChild(h('div', { class: 'group' }, g)); last = g; }
      var entry = h('div', { class: 'entry' + (S.conv && S.conv.id === s.id ? ' open' : ''), 'data-id': s.id },
        h('a', { href: '#', title: s.title, onclick: function (e) { e.preventDefault(); openConversation(s.id); } }, s.title, s.snippet ? h('span', { class: 'snippet' }, s.snippet) : null),
        h('span', { class: 'acts' },
          h('button', { class: 'link', onclick: function () { togglePin(s); } }, s.pinned ? '取消置顶' : '置顶'),
          h('button', { class: 'link', onclick: function () { renameConversation(s); } }, '改名'),
          h('button', { class: 'link', onclick: function () { deleteConversation(s); } }, '删除')));
      els.list.appendChild(entry);
    });
  }
  function withStored(id, change) {
    return store('/api/chats/' + id).then(function (c) { change(c); return store('/api/chats/' + id, 'PUT', c); }).then(function (c) {
      if (S.conv && S.conv.id === id) { S.conv.title = c.title; S.conv.pinned = c.pinned; }
      return refreshList();
    }).catch(function (e) { notice(e.message); });
  }
  function togglePin(s) { withStored(s.id, function (c) { c.pinned = !c.pinned; }); }
  function renameConversation(s) {
    dialog('改名', function (box, close) {
      var input = h('input', { type: 'text', value: s.title, maxLength: 80 });
      append(box, [input, h('div', { class: 'row' }, h('button', { class: 'primary', onclick: function () { var t = input.value.trim().slice(0, 80); close(); withStored(s.id, function (c) { c.title = t; }); } }, '保存'), h('button', { onclick: close }, '取消'))]);
    });
  }
  function deleteConversation(s) {
    if (!confirm(fmt('删除“{0}”？删掉后找不回来。', s.title))) return;
    store('/api/chats/' + s.id, 'DELETE').then(function () {
      var map = projectMap(); delete map[s.id]; ls('duvra-chat-proj-map', JSON.stringify(map));
      if (S.conv && S.conv.id === s.id) newConversation();
      return refreshList();
    }).catch(function (e) { notice(e.message); });
  }
  var searchTimer = null;
  function onSearchInput() {
    clearTimeout(searchTimer);
    paintList();
    var q = els.search.value.trim();
    if (!q) return;
    var seq = ++S.searchSeq;
    searchTimer = setTimeout(function () {
      var open = S.conv && S.conv.messages.length ? [S.conv] : [];
      store('/api/export').catch(function () { return []; }).then(function (all) {
        if (seq !== S.searchSeq) return;  // only the newest search counts
        var byID = {};
        all.concat(open).forEach(function (c) { byID[c.id] = c; });
        paintList(searchChats(Object.keys(byID).map(function (k) { return byID[k]; }), q));
      });
    }, 250);
  }
  function snippetOf(text, q) {
    var plain = String(text).replace(/[*`#>]/g, '').replace(/\s+/g, ' ');
    var at = plain.toLowerCase().indexOf(q.toLowerCase());
    if (at < 0) return '';
    var from = Math.max(0, at - 24), to = Math.min(plain.length, at + q.length + 40);
    return (from > 0 ? '…' : '') + plain.slice(from, to) + (to < plain.length ? '…' : '');
  }
  function searchChats(chats, q) {
    var lq = q.toLowerCase();
    return chats.map(function (c) {
      var snippet = '';
      var hit = String(c.title).toLowerCase().indexOf(lq) >= 0;
      (c.messages || []).some(function (m) { var s = snippetOf(m.content || '', q); if (s) { snippet = s; hit = true; return true; } return false; });
      return hit ? { id: c.id, title: c.title, pinned: !!c.pinned, updated: c.updated || 0, snippet: snippet } : null;
    }).filter(Boolean).sort(byListOrder);
  }

  // ---- conversations ----
  function newConversation() {
    S.conv = { id: '', title: '新对话', system: '', model: '', messages: [], pinned: false, updated: 0, projectId: S.project };
    paintPicker(); drawLog(); paintList();
  }
  function openConversation(id) {
    if (refuseWhileStreaming()) return;
    var running = Object.keys(S.jobs).map(function (k) { return S.jobs[k]; }).filter(function (j) { return j.conv.id === id; })[0];
    if (running) { S.conv = running.conv; paintPicker(); drawLog(); paintList(); return; }
    store('/api/chats/' + id).then(function (c) { S.conv = c; paintPicker(); drawLog(); paintList(); }).catch(function (e) { notice(e.message); });
  }
  function refuseWhileStreaming() {
    if (S.streaming) { notice('回答还没结束。点“停止”或按 Esc 可以先停下来。'); return true; }
    return false;
  }
  // Stores the open conversation; stores run one after another, so a picture finishing
  // during a store cannot create the same conversation twice.
  function save(conv) {
    conv = conv || S.conv;
    if (ls('duvra-chat-save') === 'off' || S.readOnly) return Promise.resolve();
    saveQueue = saveQueue.then(function () {
      var body = JSON.parse(JSON.stringify(conv));
      var p = conv.id ? store('/api/chats/' + conv.id, 'PUT', body) : store('/api/chats', 'POST', body);
      return p.then(function (stored) {
        conv.id = stored.id; conv.updated = stored.updated;
        if (conv.projectId) { var map = projectMap(); map[conv.id] = conv.projectId; ls('duvra-chat-proj-map', JSON.stringify(map)); }
        return refreshList();
      }, function (e) { notice(e.status === 413 ? '这个对话太大了，没有保存。可以新开一个对话。' : e.message); });
    });
    return saveQueue;
  }

  // ---- drawing the log ----
  var drawPending = false;
  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(function () { drawPending = false; if (S.streaming) drawStreaming(); });
  }
  function atEnd() { var l = $('log'); return l.scrollHeight - l.scrollTop - l.clientHeight < 40; }
  function follow(was) { if (was) { var l = $('log'); l.scrollTop = l.scrollHeight; } }
  function drawLog() {
    var log = clear($('log'));
    if (!S.conv) return;
    if (S.readOnly) log.appendChild(h('div', { class: 'readonly-note' }, '这是别人分享的对话。内容只在这个链接里，服务器没有保存。', ' ',
      h('button', { onclick: continueShared }, '接着聊这个对话')));
    S.conv.messages.forEach(function (m, i) { log.appendChild(drawMessage(m, i)); });
    if (S.streaming && S.streaming.conv === S.conv) { S.streaming.el = h('div', { class: 'msg assistant streaming' }); log.appendChild(S.streaming.el); drawStreaming(); }
    Object.keys(S.jobs).forEach(function (k) { var j = S.jobs[k]; if (j.conv === S.conv) { var at = log.children[j.after + 1 + (S.readOnly ? 1 : 0)]; log.insertBefore(j.el, at || null); } });
    if (S.failure && S.failure.conv === S.conv) log.appendChild(S.failure.el);
    log.scrollTop = log.scrollHeight;
  }
  function thinkingSection(text, live, stateHolder) {
    var d = h('details', { class: 'think' }, h('summary', null, live ? '正在思考…' : '思考过程'), h('div', { class: 'think-text' }, text));
    var chosen = stateHolder && stateHolder.thinkOpen;
    d.open = chosen !== undefined ? chosen : live;
    d.addEventListener('toggle', function () { if (stateHolder && d.dataset.drawn) stateHolder.thinkOpen = d.open; });
    setTimeout(function () { d.dataset.drawn = '1'; }, 0);
    return d;
  }
  function drawStreaming() {
    var st = S.streaming;
    if (!st || !st.el) return;
    var was = atEnd();
    var parts = splitThinking(st.content, st.thinking);
    clear(st.el);
    if (st.phase) st.el.appendChild(h('p', { class: 'note' }, st.phase));
    if (parts.thinking) st.el.appendChild(thinkingSection(parts.thinking, parts.open || (!parts.content && !!st.thinking), st));
    st.el.appendChild(h('div', { class: 'body' }, renderAnswer(parts.content, true)));
    follow(was);
  }
  function drawMessage(m, i) {
    var el = h('div', { class: 'msg ' + m.role, 'data-index': i });
    var conv = S.conv;
    if (m.role === 'user') {
      var pics = (m.pics || []).map(function (id) { return mediaImage(id); });
      append(el, [pics.length ? h('div', { class: 'pics' }, pics) : null, h('div', { class: 'body' }, m.content)]);
      if (!S.readOnly) el.appendChild(h('div', { class: 'meta' }, copyButton(function () { return m.content; }), h('button', { onclick: function () { editMessage(i); } }, '编辑')));
      return el;
    }
    if (m.kind === 'image' || m.kind === 'video') {
      el.appendChild(mediaBlock(m));
    } else {
      var parts = splitThinking(m.content, m.thinking);
      if (parts.thinking) el.appendChild(thinkingSection(parts.thinking, false, m));
      el.appendChild(h('div', { class: 'body' }, renderAnswer(parts.content, false)));
      if (m.searched) el.appendChild(h('div', { class: 'searched' }, '搜索：' + m.searched));
      if (m.sources && m.sources.length) el.appendChild(h('div', { class: 'sources' }, '来源：', m.sources.map(function (s, k) { return h('a', { href: safeHref(s.url) || undefined, target: '_blank', rel: 'noopener noreferrer' }, '[' + (k + 1) + '] ' + s.title); })));
      if (m.searchNote) el.appendChild(h('p', { class: 'note' }, m.searchNote));
    }
    if (m.error) el.appendChild(h('p', { class: 'failure' }, m.error));
    var meta = h('div', { class: 'meta' });
    if (m.model) meta.appendChild(h('span', { class: 'model' }, modelLabel(m.model)));
    if (m.secret) meta.appendChild(h('span', { class: 'secret-mark' }, fmt('端到端加密 · 已验证的机密节点 {0}', m.secret.node || ''),
      m.secret.anon ? ' · 匿名付费' : '', m.secret.hidden ? ' · 经独立中继，网关看不到你的地址' : '', m.secret.log ? ' · 公开日志已核对' : ''));
    if (m.alts && m.alts.length > 1) {
      var ai = m.ai || 0;
      meta.appendChild(h('span', { class: 'versions' },
        h('button', { disabled: ai <= 0, onclick: function () { chooseVersion(i, ai - 1); } }, '‹'), ' ' + (ai + 1) + ' / ' + m.alts.length + ' ',
        h('button', { disabled: ai >= m.alts.length - 1, onclick: function () { chooseVersion(i, ai + 1); } }, '›')));
    }
    if (m.took) meta.appendChild(h('span', null, fmt('{0} 秒', m.took)));
    if (m.stopped) meta.appendChild(h('span', { class: 'stopped' }, '已停止'));
    if (!m.kind) meta.appendChild(copyButton(function () { return splitThinking(m.content).content; }));
    if (m.kind && m.media) meta.appendChild(h('button', { onclick: function () { mediaBlob(m.media).then(function (b) { if (b) download(b, 'tembra-' + m.kind + (m.kind === 'image' ? '.png' : '.mp4')); }); } }, '保存'));
    if (!S.readOnly && i === conv.messages.length - 1) {
      meta.appendChild(h('button', { onclick: function () { regenerate(m.kind || 'text'); } }, '重新生成'));
      if (m.kind) meta.appendChild(h('button', { onclick: function () { regenerate('text', true); } }, '改成文字回答'));
      else {
        if (offered('image').length) meta.appendChild(h('button', { onclick: function () { regenerate('image', true); } }, '改成画图'));
        if (offered('video').length) meta.appendChild(h('button', { onclick: function () { regenerate('video', true); } }, '改成视频'));
      }
    }
    el.appendChild(meta);
    return el;
  }
  function mediaBlob(id) {
    if (S.tempMedia[id]) return Promise.resolve(S.tempMedia[id]);
    return local('/api/media/' + id, 'GET').then(function (r) { return r.status === 200 ? r.data : null; });
  }
  function mediaURL(id) {
    if (S.urls[id]) return Promise.resolve(S.urls[id]);
    return mediaBlob(id).then(function (b) { if (!b) return null; S.urls[id] = URL.createObjectURL(b); return S.urls[id]; });
  }
  function mediaImage(id) {
    var img = h('img', { alt: '图片' });
    mediaURL(id).then(function (u) { if (u) img.src = u; });
    return img;
  }
  function mediaBlock(m) {
    var box = h('div', { class: 'media' }, h('p', { class: 'note' }, '正在取回…'));
    mediaURL(m.media).then(function (u) {
      clear(box);
      if (!u) { box.appendChild(h('p', { class: 'note' }, '这个文件已经过期，没有保存了。')); return; }
      if (m.kind === 'image') box.appendChild(h('img', { src: u, alt: m.usedPrompt || m.content }));
      else { var v = h('video', { src: u, controls: true, loop: true, autoplay: true, muted: true, playsInline: true }); v.muted = true; box.appendChild(v); }
    });
    box.appendChild(h('p', { class: 'note' }, m.content));
    return box;
  }

  // ---- sending ----
  function send(textArg, opts) {
    opts = opts || {};
    if (S.streaming || S.readOnly) return;
    var raw = textArg !== undefined ? textArg : els.input.value;
    var n = chars(raw);
    if (n > MAX_CHARS) { notice(fmt('这段内容有 {0} 字，超过了 {1} 字。可以分成几段发。', n, MAX_CHARS)); return; }
    var pics = opts.pics || pending.slice();
    if (!raw.trim() && !pics.length) return;
    if (S.secret && pics.length) { notice('机密模式不能发图片。'); return; }
    notice('');
    var conv = S.conv;
    var detected = opts.kind ? { kind: opts.kind, text: raw.trim() } : detectKind(raw, { history: conv.messages.length > 0, pics: pics.length > 0, image: offered('image').length > 0, video: offered('video').length > 0 });
    var content = raw.trim() || '看看这张图片。';
    var msg = { role: 'user', content: content, t: Date.now() };
    if (pics.length) msg.pics = pics;
    if (!conv.messages.length) conv.title = content.replace(/\s+/g, ' ').trim().slice(0, 28) || '新对话';
    conv.messages.push(msg);
    if (textArg === undefined) { els.input.value = ''; pending = []; paintPending(); onInput(); }
    S.failure = null;
    drawLog();
    if (detected.kind === 'text') return answerText(conv);
    return answerMedia(conv, detected.kind, detected.text || content);
  }

  // The system message of a text answer.
  var MAKERS = [[/deepseek/i, '深度求索（DeepSeek）'], [/qwen|qwq/i, '阿里巴巴通义千问团队'], [/chatglm|glm/i, '智谱 AI'], [/kimi|moonshot/i, '月之暗面'], [/mimo/i, '小米'], [/minimax|\bh3\b/i, 'MiniMax'], [/llama/i, 'Meta'], [/gemma/i, 'Google'], [/mistral|mixtral|devstral/i, 'Mistral AI'], [/gpt-oss/i, 'OpenAI（开源权重）'], [/phi-?\d/i, '微软']];
  function identityNote(id) {
    if (id === 'auto' || id === 'chat-default' || id === 'chat-strong') return '你的回答经由 ' + BRAND + ' 网络送达，网络为这次对话自动挑选了一个开放模型，它的名字显示在回答下方。不要声称自己是 ChatGPT、Qwen 或其他某个具体的模型。';
    var m = S.models.filter(function (x) { return x.id === id; })[0] || { id: id };
    var maker = MAKERS.filter(function (p) { return p[0].test(id); })[0];
    if (!maker) return '';
    var name = m.local ? m.id : modelLabel(m);
    var where = m.local ? '运行在用户自己的电脑上' : '通过 ' + BRAND + ' 网络提供';
    return '你是 ' + name + '，由' + maker[1] + '开发，' + where + '。当用户问你是谁或是什么模型时，按这句话回答，不要声称自己是其他公司的模型。';
  }
  function dateLine() {
    var s = new Date().toLocaleString('zh-CN', { dateStyle: 'full', timeStyle: 'short', hour12: false });
    return '今天是' + s + '（用户所在时区）。';
  }
  function projectContext(conv) {
    var pid = conv.projectId || projectMap()[conv.id];
    var p = projects().filter(function (x) { return x.id === pid; })[0];
    if (!p) return '';
    var parts = [];
    if (p.instructions) parts.push('项目指令（' + p.name + '）：\n' + p.instructions);
    (p.notes || []).forEach(function (n) { parts.push('【项目资料：' + n.name + '】\n' + n.text); });
    return parts.join('\n\n');
  }
  function systemMessage(conv, model) {
    var makers = offered('image').length || offered('video').length;
    return [identityNote(model), projectContext(conv), conv.system, dateLine(),
      makers ? '这个窗口自己就能画图和做视频：不要推荐其他画图或视频的应用和网站，也不要写让用户拿去别处粘贴的提示词；想要图片或视频时，告诉用户直接说“画出来”或“做成视频”就行。简单的图形可以用完整的 SVG 放在 svg 代码块里回答。' : '',
      '写代码时：先用一两句话说思路，再给出完整可运行的代码，放在带语言标记的代码块里，每个文件一个代码块，文件名写在代码块前一行，最后说明怎么运行。修改代码时，说明改了什么，并给出完整的替换代码。',
    ].filter(Boolean).join('\n\n');
  }
  function historyFor(conv) {
    var msgs = conv.messages.filter(function (m) { return m.content; }).slice(-30);
    var withPics = msgs.map(function (m, i) { return m.pics && m.pics.length ? i : -1; }).filter(function (i) { return i >= 0; });
    var keepPics = new Set(withPics.slice(-2));
    return Promise.all(msgs.map(function (m, i) {
      if (m.kind === 'image' || m.kind === 'video') {
        return { role: 'assistant', content: '（内部说明：这里已经根据提示词“' + (m.usedPrompt || m.content) + '”做了一' + (m.kind === 'image' ? '张图片' : '段视频') + '。可以谈论它，但不要复述这条说明。）' };
      }
      if (m.pics && m.pics.length) {
        if (!keepPics.has(i)) return { role: m.role, content: m.content + '\n（这里附过图片，已略去。）' };
        return Promise.all(m.pics.map(function (id) { return mediaBlob(id).then(dataURL); })).then(function (urls) {
          return { role: m.role, content: [{ type: 'text', text: m.content }].concat(urls.filter(Boolean).map(function (u) { return { type: 'image_url', image_url: { url: u } }; })) };
        });
      }
      return { role: m.role, content: m.content };
    }));
  }
  function dataURL(blob) {
    if (!blob) return Promise.resolve('');
    return new Promise(function (resolve) { var r = new FileReader(); r.onload = function () { resolve(r.result); }; r.onerror = function () { resolve(''); }; r.readAsDataURL(blob); });
  }
  function chosenModel(conv) {
    var recentPics = conv.messages.slice(-30).some(function (m) { return m.pics && m.pics.length; });
    if (recentPics && S.models.some(function (m) { return m.id === 'auto'; })) return 'auto';
    return els.picker.value;
  }

  // A short call that must not hold the answer up: null when it fails or is late.
  function quickAsk(model, messages, maxTokens, temperature, limitMS) {
    if (!model) return Promise.resolve(null);
    var ctl = new AbortController(), timer = setTimeout(function () { ctl.abort(); }, limitMS);
    return callJSON('/v1/chat/completions', { signal: ctl.signal, json: { model: model, stream: false, max_tokens: maxTokens, temperature: temperature, messages: messages, chat_template_kwargs: { enable_thinking: false } } })
      .then(function (d) { return d && d.choices && d.choices[0] && d.choices[0].message ? String(d.choices[0].message.content || '') : null; })
      .catch(function () { return null; }).finally(function () { clearTimeout(timer); });
  }
  var FRESH = /今晚|最新|最近|近期|本周|这周|本月|这个月|今年|刚刚|实时|新闻|头条|热搜|天气|气温|下雨|股价|股票|汇率|油价|金价|价格|多少钱|比分|赛程|票房|排行|榜单|发布了|上线了|现任|20(2[5-9]|3\d)|\b(latest|today|tonight|yesterday|tomorrow|news|current|currently|recent|recently|price|weather|score|stock|trending)\b/i;
  var NOT_FRESH = /代码|函数|脚本|翻译|润色|改写|改成|总结下面|解释这段|写一[个段篇首]|\bcode\b|\btranslate\b/i;
  function freshFacts(q) { return FRESH.test(q) && !NOT_FRESH.test(q); }
  function byWords(question) { return freshFacts(question) ? question.replace(/\s+/g, ' ').trim().slice(0, 100) : ''; }
  // The router of a conversation on this computer is its own model, asked here: only the
  // line it writes may leave, and when it fails or is late nothing is searched, since the
  // question itself would carry the conversation out.
  function searchQuery(conv, question, local, model) {
    if (chars(question) < 4 || /```|~~~/.test(question)) return Promise.resolve('');
    var turns = conv.messages.slice(-5).map(function (m) { return (m.role === 'user' ? '用户：' : '助手：') + String(m.content || '').slice(0, 300); }).join('\n');
    var ask = [{ role: 'system', content: dateLine() + '\n判断回答用户的最后一个问题是否需要上网搜索最新信息。不需要就只回答 NO；需要就只回答一行搜索词，最多六个词（中国国内的事用中文，其他用英文）。' }, { role: 'user', content: turns }];
    return quickAsk(local ? model : routingModel(), ask, 40, 0, 6000).then(function (a) {
      if (a === null) return local ? '' : byWords(question);
      a = a.trim();
      if (/^no/i.test(a)) return '';
      return a.split('\n')[0].trim().replace(/^["'“”‘’「」]+|["'“”‘’「」]+$/g, '').slice(0, 100);
    });
  }
  function webSearch(q) {
    return callJSON('/api/chat/search?q=' + encodeURIComponent(q)).then(function (d) {
      return (d && Array.isArray(d.results) ? d.results : []).filter(function (r) { return r && r.title && /^https?:\/\//i.test(r.url || ''); });
    }).catch(function () { return []; });
  }

  function answerText(conv, opts) {
    opts = opts || {};
    var model = chosenModel(conv);
    var question = conv.messages[conv.messages.length - 1].content;
    var ctl = new AbortController();
    var st = { conv: conv, content: '', thinking: '', ctl: ctl, started: Date.now(), phase: '', el: null };
    S.streaming = st;
    els.send.textContent = '停止'; els.send.disabled = false;
    drawLog();
    var sources = [], searchNote = '', searched = '';
    var wantSearch = !S.localOnly && !S.secret && els.web.checked;
    var pre = wantSearch ? searchQuery(conv, question, isLocalModel(model), model) : Promise.resolve('');
    return pre.then(function (q) {
      if (!q || ctl.signal.aborted) return;
      searched = q;
      st.phase = '正在上网搜索：' + q; drawStreaming();
      return webSearch(q).then(function (results) {
        st.phase = ''; drawStreaming();
        sources = results.map(function (r) { return { title: String(r.title).slice(0, 80), url: r.url, snippet: r.snippet || r.content || '' }; });
        if (!sources.length && freshFacts(question)) searchNote = '这个问题需要最新信息，但这次没有搜到可用的网页，按已有知识回答。';
      });
    }).then(function () {
      return historyFor(conv);
    }).then(function (messages) {
      var sys = systemMessage(conv, model);
      if (sources.length) sys += '\n\n以下是刚才上网搜索到的结果，回答时用方括号里的编号注明引用；如果没有相关内容，就直接说没有找到：\n' + sources.map(function (s, k) { return '[' + (k + 1) + '] ' + s.title + '\n' + s.snippet + '\n' + s.url; }).join('\n\n');
      var body = { model: model, stream: true, messages: [{ role: 'system', content: sys }].concat(messages), chat_template_kwargs: { enable_thinking: !!els.think.checked } };
      if (ctl.signal.aborted) throw abortError();
      if (S.secret) return secretFetch(body, ctl.signal).then(function (r) { st.secret = r.mark; return r.response; });
      return call('/v1/chat/completions', { json: body, signal: ctl.signal });
    }).then(function (r) {
      if (!r.ok) return r.text().then(function (t) { var e = new Error(errorText(r.status, t)); e.status = r.status; throw e; });
      return readEvents(r, function (delta) {
        if (typeof delta.content === 'string') st.content += delta.content;
        if (typeof delta.reasoning_content === 'string') st.thinking += delta.reasoning_content;
        scheduleDraw();
      });
    }).then(function () {
      if (!st.content && !st.thinking) throw new Error('没有收到回答');
    }).then(function () {
      finishText(st, model, false, null, sources, searchNote, opts, searched);
    }, function (e) {
      var stopped = e && e.name === 'AbortError';
      if (stopped && S.locking) { S.streaming = null; return; }
      if (st.content) return finishText(st, model, stopped, stopped ? null : e.message, sources, searchNote, opts, searched);
      // Nothing came: the conversation stays as it was before the answer, with a retry.
      S.streaming = null;
      resetSend();
      if (opts.restore) conv.messages.push(opts.restore);
      S.failure = { conv: conv, el: h('div', { class: 'msg assistant failure', id: 'failure' }, stopped ? '已停止' : e.message, ' ',
        h('button', { onclick: function () { S.failure = null; if (opts.restore) conv.messages.pop(); answerText(conv, opts); } }, '重试')) };
      if (S.conv === conv) drawLog();
      return save(conv);
    });
  }
  // ---- secret mode: the request sealed to an attested confidential node ----
  var tokenCache = {};
  function shuffled(list) { var a = list.slice(); for (var i = a.length - 1; i > 0; i--) { var j = Math.floor(Math.random() * (i + 1)); var t = a[i]; a[i] = a[j]; a[j] = t; } return a; }
  function noNode(reason) { return new Error(fmt('现在没有可用的机密节点（{0}）。可以关掉“机密”用普通模式，或稍后再试。', reason)); }
  // ---- the public site's relay pool: Oblivious HTTP, so the gateway never sees the sender ----
  var relayDownUntil = {};
  var RELAY_DOWN_MS = 60000;
  // The configured relays, then those the verified log lists; a log relay hides the sender
  // when its operator is not the gateway's.
  function relayPool() {
    var c = S.config, out = [], seen = {};
    var add = function (u, hides) {
      if (typeof u !== 'string' || !u) return;
      try { u = new URL(u, location.href).href; } catch (_) { return; }
      if (seen[u]) return;
      seen[u] = true;
      out.push({ url: u, hides: hides });
    };
    (Array.isArray(c.relays) ? c.relays : []).forEach(function (u) { add(u, c.relaysIndependent === true); });
    var st = S.logState;
    if (st) Object.keys(st.relays).forEach(function (u) { add(u, !!st.relays[u] && st.relays[u] !== st.gatewayOperator); });
    return out;
  }
  function relayKeys() { return String(S.config.ohttpKeysB64 || (S.config.log && S.config.log.ohttpKeysB64) || ''); }
  // Named relays are always used: a key configuration that is missing or unusable fails every
  // relay, and the request is never sent straight in its place.
  function relaysInUse() { return isPublic() && relayPool().length > 0; }
  function relayFetch(opts) {
    var pool = relayPool(), now = Date.now();
    var up = pool.filter(function (r) { return !(relayDownUntil[r.url] > now); });
    var order = shuffled(up.length ? up : pool), last = '';
    var authority = new URL(S.gatewayBase || location.origin).host;
    function next(i) {
      if (i >= order.length) return Promise.reject(stopper(fmt('所有中继都连不上：{0}', last)));
      var r = order[i];
      return Promise.resolve().then(function () {
        return window.DuvraE2E.ohttpFetch(Object.assign({ relay: r.url, keyConfig: relayKeys(), authority: authority }, opts));
      }).then(function (head) { delete relayDownUntil[r.url]; return { head: head, relay: r }; }, function (e) {
        if (e && e.name === 'AbortError') throw e;
        // Failed before an answer began: skip it for a while and try the next one.
        relayDownUntil[r.url] = Date.now() + RELAY_DOWN_MS;
        last = e && e.message || String(e);
        return next(i + 1);
      });
    }
    return next(0);
  }
  // One gateway call of secret mode, through the relays when the site names them; resolves
  // to {r: Response, relay}.
  function gatewayCall(path, init) {
    init = init || {};
    if (!relaysInUse()) return call(path, init).then(function (r) { return { r: r, relay: null }; });
    var headers = Object.assign({}, init.headers || {}), key = accountKey(), body = init.body;
    if (init.json !== undefined) { headers['Content-Type'] = 'application/json'; body = JSON.stringify(init.json); }
    if (key && !init.noKey) headers.Authorization = 'Bearer ' + key;
    var method = init.method || (body !== undefined ? 'POST' : 'GET');
    return relayFetch({ method: method, path: path, headers: headers, body: body, signal: init.signal }).then(function (x) {
      return { r: new Response(x.head.body, { status: x.head.status, headers: x.head.headers }), relay: x.relay };
    });
  }
  function gatewayJSON(path, init) {
    return gatewayCall(path, init).then(function (x) {
      return x.r.text().then(function (t) {
        if (!x.r.ok) { var e = new Error(errorText(x.r.status, t)); e.status = x.r.status; throw e; }
        try { return JSON.parse(t); } catch (_) { return t; }
      });
    });
  }
  // Failures shown as they are, not as a missing node: the relays, the log, the mint's keys.
  function stopper(text) { var e = new Error(text); e.stops = true; return e; }
  function relayFailure(e) { return !!(e && e.stops); }

  // ---- the public log: what the page trusts is checked against it before secret mode ----
  function logTrust() { var l = S.config.log; return isPublic() && l && typeof l === 'object' && l.url ? l : null; }
  function unb64(t) { var b = atob(String(t)), out = new Uint8Array(b.length); for (var i = 0; i < b.length; i++) out[i] = b.charCodeAt(i); return out; }
  // Resolves to the log's state, or null without a log; any failure stops secret mode.
  function checkLog() {
    var trust = logTrust();
    if (!trust) return Promise.resolve(null);
    return window.DuvraTLog.check(trust).catch(function (e) {
      S.logState = null;
      throw stopper(fmt('公开日志核对失败，不使用机密模式：{0}', e && e.message || e));
    }).then(function (st) {
      S.logState = null;
      var own = S.config.verifiers || {};
      Object.keys(own).forEach(function (id) {
        if (String(st.verifiers[id] || '').toLowerCase() !== String(own[id]).toLowerCase()) throw stopper(fmt('公开日志核对失败：验证器 {0} 的公钥和日志里的不一致，不使用机密模式。', id));
      });
      if (st.ohttpKeys.length) {
        var mine = '';
        try { mine = hex(unb64(relayKeys())); } catch (_) { mine = ''; }
        if (mine !== String(st.ohttpKeys[st.ohttpKeys.length - 1]).toLowerCase()) throw stopper('公开日志核对失败：中继用的网关公钥和日志里的不一致，不使用机密模式。');
      }
      S.logState = st;
      return st;
    });
  }
  // The mint's key set must be the one the log records for its epoch before any token is
  // bought or spent under it.
  function checkMint(st) {
    if (!st) return Promise.resolve();
    var want = st.keysets[S.mint.epoch];
    if (!want) return Promise.reject(stopper('公开日志里没有这一期的铸币公钥，不使用匿名付费。'));
    return window.DuvraTLog.keySetHash(S.mint).then(function (got) {
      if (got !== String(want).toLowerCase()) throw stopper('铸币公钥和公开日志里记的不一致，不使用匿名付费。');
    });
  }

  // ---- anonymous payment: blind tokens from the public site's mint ----
  var TOP_UP = 20000, TOP_UP_BELOW = 2000;
  function loadMint() {
    return callJSON('/v1/mint/keys').then(function (d) {
      if (!d || typeof d.epoch !== 'string' || !d.keys || typeof d.keys !== 'object' || !window.DuvraMint) return;
      S.mint = d;
      S.wallet = window.DuvraMint.Wallet.load(d.epoch);
    }, function () { S.mint = null; S.wallet = null; });
  }
  function anonOn() { return !!(S.wallet && els.anonBox && !els.anonLabel.hidden && els.anonBox.checked && S.secret); }
  function paintWallet() {
    if (!els.anonBalance) return;
    els.anonBox.disabled = !S.secret;
    if (!S.wallet) { els.anonBalance.textContent = ''; return; }
    var ready = S.wallet.balance(), waiting = S.wallet.pending();
    els.anonBalance.textContent = ' ' + ready + (waiting ? fmt('（另有 {0} 待生效）', waiting) : '');
  }
  setInterval(paintWallet, 30000);
  function anonSwitched() {
    var on = els.anonBox.checked;
    ls('duvra-chat-anon', on ? 'on' : null);
    paintWallet();
    if (on && S.wallet.balance() + S.wallet.pending() < TOP_UP_BELOW) return topUp();
  }
  function topUp() {
    var cost = Math.round(TOP_UP * (Number(S.mint.unit_credits) || 0) * 1000) / 1000;
    if (!confirm(fmt('匿名付费要先用账户换 {0} 单位的匿名额度，扣 {1} 点。现在换吗？', TOP_UP, cost))) {
      els.anonBox.checked = false; ls('duvra-chat-anon', null); paintWallet();
      return Promise.resolve();
    }
    // Tokens spent right after they were bought are easier to tie to the account.
    var now = confirm('马上就能用吗？选“确定”马上生效；选“取消”则每一枚在 10 到 60 分钟后才生效，更难和你的账户对上。');
    notice('正在换匿名额度…', true);
    var verified = logTrust() ? checkLog().then(checkMint) : Promise.resolve();
    return verified.then(function () { return S.wallet.withdraw(S.mint.keys, TOP_UP, function (ask) { return callJSON('/v1/mint/withdraw', { json: ask }); }, now).then(function () {
      notice('匿名额度换好了。', true);
      paintWallet();
      refreshAccount();
    }); }).then(null, function (e) { notice('没有换到匿名额度：' + e.message); paintWallet(); });
  }
  function answerCap() {
    var cap = Number(ls('duvra-chat-cap')) || 2048;
    var caps = S.mint && Array.isArray(S.mint.answer_caps) ? S.mint.answer_caps : [];
    if (caps.length && caps.indexOf(cap) < 0) cap = caps[Math.min(2, caps.length - 1)];
    return cap;
  }
  // The tokens that pay `price`, out of the wallet; a shortfall throws the message to show.
  function takeTokens(price) {
    var w = S.wallet, now = Date.now(), got = w.take(price, now);
    paintWallet();
    if (got) return got;
    var ready = w.balance(now);
    if (ready >= price) throw new Error('匿名额度的面额不够凑出这次的价格，请再取一些。');
    if (ready + w.pending(now) >= price) {
      var sum = ready, at = now;
      w.tokens.filter(function (t) { return t.ready > now; }).sort(function (a, b) { return a.ready - b.ready; }).some(function (t) { sum += t.amount; at = t.ready; return sum >= price; });
      throw new Error(fmt('匿名额度还没生效（约 {0} 分钟后）。可以先关掉“匿名付费”用账户付，或等一等。', Math.max(1, Math.ceil((at - now) / 60000))));
    }
    throw new Error(fmt('匿名额度不够（这次要 {0}），点“匿名付费”再取一些。', price));
  }

  // Resolves to {response (the plain event stream), mark}; every check fails closed, and
  // nothing is ever sent in the clear in its place.
  function secretFetch(body, signal, avoid) {
    var E = window.DuvraE2E, trust = trustSet(), path = '/v1/chat/completions', anon = anonOn(), log = null;
    if (anon) body = Object.assign({}, body, { max_tokens: answerCap() });
    // The log's own measurement list decides which node images count.
    var allowed = function (claims) { if (log && !Object.prototype.hasOwnProperty.call(log.allowed, claims.measurement)) throw new Error('the log does not allow this node\'s software'); };
    return checkLog().then(function (st) {
      log = st;
      return anon ? checkMint(st) : null;
    }).then(function () {
      return gatewayJSON('/v1/e2e/nodes?model=' + encodeURIComponent(body.model), { signal: signal, noKey: anon });
    }).catch(function (e) {
      if ((e && e.name === 'AbortError') || relayFailure(e)) throw e;
      throw noNode(e.message);
    }).then(function (d) {
      var refs = (d && Array.isArray(d.refs) ? d.refs : []).filter(function (r) { return r !== avoid; });
      if (!refs.length) throw noNode('没有节点');
      var reason = '';
      function next(list) {
        if (!list.length) return Promise.reject(new Error(fmt('没有通过验证的机密节点：{0}', reason)));
        var ref = list[0], cached = tokenCache[ref];
        var tok = cached && Date.parse(cached.claims.expires) - Date.now() > 60000 ? Promise.resolve(cached).then(function (c) { allowed(c.claims); return c; }) :
          gatewayJSON('/v1/attest/token/' + encodeURIComponent(ref), { signal: signal, noKey: anon }).then(function (t) {
            if (!t || t.revoked) throw new Error('revoked');
            return E.verifyToken(t.token, trust.verifiers, trust.quorum, Date.now()).then(function () { allowed(t.token.claims); tokenCache[ref] = t.token; return t.token; });
          });
        return tok.then(function (token) { return { ref: ref, token: token }; }, function (e) {
          if ((e && e.name === 'AbortError') || relayFailure(e)) throw e;
          reason = e.message; return next(list.slice(1));
        });
      }
      return next(shuffled(refs));
    }).then(function (node) {
      return E.sealRequest(node.token.e2e_pub, node.ref, body.model, path, JSON.stringify(body)).then(function (sealed) {
        var envelope = JSON.stringify(sealed.envelope), headers = { 'X-Duvra-Model': body.model, 'X-Duvra-Path': path, 'X-Attestation-Ref': node.ref, 'Content-Type': 'application/json' };
        var price = !anon ? Promise.resolve(null) : gatewayJSON('/v1/mint/price?model=' + encodeURIComponent(body.model) + '&bytes=' + new TextEncoder().encode(envelope).length + '&max=' + body.max_tokens, { signal: signal, noKey: true }).then(function (d) {
          var units = Number(d && d.units);
          if (!(units >= 0)) throw new Error('the mint gave no price');
          return units > 0 ? takeTokens(units) : [];
        });
        return price.then(function (tokens) {
          if (tokens) { headers['X-Duvra-Tokens'] = S.wallet.wire(tokens); headers['X-Duvra-Max-Tokens'] = String(body.max_tokens); }
          var giveBack = function () { if (tokens && tokens.length) { S.wallet.giveBack(tokens); paintWallet(); } };
          return gatewayCall('/v1/e2e', { body: envelope, signal: signal, headers: headers, noKey: anon }).then(function (x) {
            var r = x.r;
            if (r.status === 409 && !avoid) { giveBack(); delete tokenCache[node.ref]; return secretFetch(body, signal, node.ref); }
            if (!r.ok) return r.text().then(function (t) {
              // Tokens the mint calls spent or forged are worth nothing; any other refusal keeps them.
              if (!(r.status === 402 && t.indexOf('invalid_tokens') >= 0)) giveBack();
              throw new Error(errorText(r.status, t));
            });
            var reader = r.body.getReader();
            var plain = new ReadableStream({ pull: function (c) {
              return reader.read().then(function (x) {
                if (x.done) { sealed.opener.end(); c.close(); return; }
                return sealed.opener.push(x.value).then(function (p) { if (p.length) c.enqueue(p); });
              }).catch(function (e) { c.error(e); });
            } });
            var mark = { node: String(node.token.claims.node_id || '').slice(0, 8) };
            if (tokens) mark.anon = true;
            if (x.relay && x.relay.hides) mark.hidden = true;
            if (log) mark.log = true;
            return { response: new Response(plain, { status: 200 }), mark: mark };
          }, function (e) { giveBack(); throw e; });
        });
      });
    });
  }
  function abortError() { var e = new Error('stopped'); e.name = 'AbortError'; return e; }
  function resetSend() { els.send.textContent = '发送'; paintPicker(); }
  function finishText(st, model, stopped, error, sources, searchNote, opts, searched) {
    var conv = st.conv;
    var m = { role: 'assistant', content: st.content, t: Date.now(), model: model, took: Math.round((Date.now() - st.started) / 100) / 10 };
    if (st.thinking) m.thinking = st.thinking;
    if (st.secret) m.secret = st.secret;
    if (sources.length) m.sources = sources.map(function (s) { return { title: s.title, url: s.url }; });
    if (searchNote) m.searchNote = searchNote;
    if (searched) m.searched = searched;
    if (stopped) m.stopped = true;
    if (error) m.error = error;
    if (opts.restore) {
      var alts = opts.restore.alts ? opts.restore.alts.slice() : [versionOf(opts.restore)];
      alts.push(versionOf(m));
      m.alts = alts; m.ai = alts.length - 1;
    }
    conv.messages.push(m);
    S.streaming = null;
    resetSend();
    if (S.conv === conv) drawLog();
    save(conv);
    // An anonymous request is not followed by a look at the account, which would tie the two.
    if (!(st.secret && st.secret.anon)) refreshAccount();
  }
  function versionOf(m) {
    var v = {};
    ['role', 'content', 'thinking', 'searched', 'sources', 'model', 'took', 'stopped', 'secret'].forEach(function (k) { if (m[k] !== undefined) v[k] = m[k]; });
    return v;
  }
  function chooseVersion(i, ai) {
    var m = S.conv.messages[i];
    if (!m.alts || !m.alts[ai]) return;
    var alts = m.alts;
    var v = alts[ai];
    var next = Object.assign({ t: m.t }, v, { alts: alts, ai: ai });
    S.conv.messages[i] = next;
    drawLog(); save();
  }
  // Reads server-sent events: "data:" lines, "[DONE]" skipped; calls back with each first
  // choice's delta.
  function readEvents(r, onDelta) {
    var reader = r.body.getReader(), dec = new TextDecoder(), buf = '';
    function line(l) {
      l = l.replace(/\r$/, '');
      if (l.indexOf('data:') !== 0) return;
      var d = l.slice(5).trim();
      if (!d || d === '[DONE]') return;
      var ev;
      try { ev = JSON.parse(d); } catch (_) { return; }
      if (ev && ev.error) { var e = new Error(typeof ev.error === 'string' ? ev.error : ev.error.message || '回答出错了'); throw e; }
      var c = ev && ev.choices && ev.choices[0];
      if (c && c.delta) onDelta(c.delta);
    }
    function pump() {
      return reader.read().then(function (x) {
        if (x.done) { buf += dec.decode(); buf.split('\n').forEach(line); return; }
        buf += dec.decode(x.value, { stream: true });
        var lines = buf.split('\n'); buf = lines.pop();
        lines.forEach(line);
        return pump();
      });
    }
    return pump().catch(function (e) {
      if (e && e.name === 'AbortError') throw e;
      if (e && e.message && !(e instanceof TypeError)) throw e;
      throw new Error('回答中断了，连接断开。');
    });
  }
  function stopAnswer() { if (S.streaming) S.streaming.ctl.abort(); }

  // ---- regenerate, edit ----
  function mediaRunning(conv) { return Object.keys(S.jobs).some(function (k) { return S.jobs[k].conv === conv; }); }
  function regenerate(kind, changeKind) {
    if (refuseWhileStreaming()) return;
    var conv = S.conv, last = conv.messages[conv.messages.length - 1];
    if (!last || last.role !== 'assistant') return;
    conv.messages.pop();
    var q = conv.messages[conv.messages.length - 1];
    S.failure = null;
    drawLog();
    if (kind === 'text') return answerText(conv, !changeKind && !last.kind ? { restore: last } : {});
    return answerMedia(conv, kind, q.content);
  }
  function editMessage(i) {
    if (refuseWhileStreaming()) return;
    if (mediaRunning(S.conv)) { notice('这个对话里还有图片或视频在做，等它做完再改。'); return; }
    var conv = S.conv, m = conv.messages[i];
    var el = $('log').querySelector('.msg[data-index="' + i + '"]');
    if (!el) return;
    var box = h('textarea', { class: 'edit', rows: 3, value: m.content });
    clear(el);
    append(el, [box, h('div', { class: 'meta' }, h('button', { onclick: function () { drawLog(); } }, '取消'), h('button', { class: 'primary', onclick: function () {
      var text = box.value.trim();
      if (!text) return;
      conv.messages = conv.messages.slice(0, i);
      send(text, { pics: m.pics || [] });
    } }, '保存并重新回答'))]);
    box.value = m.content;
    box.focus();
  }

  // ---- pictures and videos ----
  var USUAL = { image: 25, video: 240 };
  function usual(kind) { var v = Number(ls('duvra-chat-usual-' + kind)); return v > 3 ? v : USUAL[kind]; }
  function progress(s, T) { return 95 * (1 - Math.exp(-1.6 * s / T)); }
  function decline(conv, kind, text) {
    var el = h('div', { class: 'msg assistant failure', id: 'failure' }, kind === 'image' ? '现在不能画图：提供画图的电脑暂时不在线。过一会儿再试，或者让我用文字回答。' : '现在不能做视频：提供视频的电脑暂时不在线。过一会儿再试，或者让我用文字回答。', ' ',
      h('button', { onclick: function () { S.failure = null; answerMedia(conv, kind, text); } }, '重试'),
      h('button', { onclick: function () { S.failure = null; drawLog(); answerText(conv); } }, '用文字回答'));
    S.failure = { conv: conv, el: el };
    if (S.conv === conv) drawLog();
    save(conv);
  }
  function answerMedia(conv, kind, words) {
    var ready = offered(kind).length ? Promise.resolve() : loadModels();
    return ready.then(function () {
      if (!offered(kind).length) return decline(conv, kind, words);
      return runJob(conv, kind, words);
    });
  }
  // In a conversation on this computer the prompt is written by its own model, and only
  // when the maker is on this computer too: a written prompt carries the conversation.
  function composePrompt(conv, words, maker) {
    var earlier = conv.messages.slice(0, -1);
    if (!earlier.length) return Promise.resolve(words);
    var own = chosenModel(conv), router = routingModel();
    if (isLocalModel(own)) router = isLocalModel(maker) ? own : '';
    if (!router) return Promise.resolve(words);
    var lines = conv.messages.slice(-10).map(function (m) {
      var t = m.kind ? '（已做的' + (m.kind === 'image' ? '图片' : '视频') + '，提示词：' + (m.usedPrompt || m.content) + '）' : m.content;
      return (m.role === 'user' ? '用户：' : '助手：') + String(t || '').slice(0, 600);
    }).join('\n');
    var ask = [{ role: 'system', content: '根据下面的对话和用户最后的要求，写一段完整的中文提示词（最多 300 字），只输出提示词本身。' }, { role: 'user', content: lines + '\n\n用户最后的要求：' + words }];
    return quickAsk(router, ask, 500, 0.3, 25000).then(function (a) {
      if (a === null) return words;
      a = splitThinking(a).content.trim().replace(/^["'“”「」]+|["'“”「」]+$/g, '').slice(0, 600);
      return chars(a) < 4 ? words : a;
    });
  }
  var jobSeq = 0;
  function runJob(conv, kind, words) {
    var id = 'job' + (++jobSeq);
    var ctl = new AbortController();
    var bar = h('div');
    var text = h('span', { class: 'note' });
    var stage = h('p', { class: 'note' }, kind === 'image' ? '正在画' : '排队中');
    var job = { conv: conv, after: conv.messages.length - 1, el: null, ctl: ctl, started: Date.now(), T: usual(kind) };
    job.el = h('div', { class: 'msg assistant job', 'data-job': id }, stage, h('div', { class: 'progress' }, bar), text, ' ', h('button', { class: 'link', onclick: function () { ctl.abort(); } }, '取消'));
    S.jobs[id] = job;
    var tick = setInterval(function () {
      var s = Math.round((Date.now() - job.started) / 1000);
      bar.style.width = progress(s, job.T).toFixed(1) + '%';
      text.textContent = fmt('已用 {0} 秒，通常约 {1} 秒', s, Math.round(job.T)) + (s > 1.6 * job.T ? '，这次比平时久，还在生成' : '');
    }, 1000);
    if (S.conv === conv) drawLog();
    var model = makerModel(kind);
    var prompt = words;
    var work = composePrompt(conv, words, model).then(function (p) {
      prompt = p;
      return kind === 'image' ? makePicture(model, p, ctl) : makeVideo(model, p, ctl, stage);
    });
    return work.then(function (blob) {
      stage.textContent = '正在取回';
      bar.style.width = '100%';
      var s = (Date.now() - job.started) / 1000;
      ls('duvra-chat-usual-' + kind, String(Math.round(0.6 * job.T + 0.4 * s)));
      return storeMedia(blob).then(function (mid) {
        var m = { role: 'assistant', content: words, t: Date.now(), kind: kind, media: mid, model: model };
        if (prompt !== words) m.usedPrompt = prompt;
        conv.messages.splice(job.after + 1, 0, m);
      });
    }).catch(function (e) {
      var m = { role: 'assistant', content: words, t: Date.now(), kind: kind, model: model, error: e && e.name === 'AbortError' ? '已取消' : e.message };
      S.failure = { conv: conv, el: h('div', { class: 'msg assistant failure', id: 'failure' }, m.error, ' ', h('button', { onclick: function () { S.failure = null; answerMedia(conv, kind, words); } }, '重试')) };
    }).then(function () {
      clearInterval(tick);
      delete S.jobs[id];
      if (S.conv === conv) drawLog();
      return save(conv);
    });
  }
  function storeMedia(blob) {
    if (ls('duvra-chat-save') === 'off') return Promise.resolve(tempMedia(blob));
    return local('/api/media', 'POST', blob).then(function (r) {
      if (r.status === 201) return r.data.id;
      notice('已生成，但没有保存成功。请现在保存到本地。');
      return tempMedia(blob);
    });
  }
  function tempMedia(blob) { var id = 'tmp' + newID(); S.tempMedia[id] = blob; return id; }
  function b64Blob(b64, type) {
    var bin = atob(b64), bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new Blob([bytes], { type: type });
  }
  function makePicture(model, prompt, ctl) {
    var timer = setTimeout(function () { ctl.abort(); ctl.late = true; }, 10 * 60 * 1000);
    var size = /^try-/.test(S.tenant) ? '768x768' : '1024x1024';
    return callJSON('/v1/images/generations', { json: { model: model, prompt: prompt, size: size, n: 1 }, signal: ctl.signal }).then(function (d) {
      var first = d && d.data && d.data[0];
      if (!first || !first.b64_json) throw new Error('没有收到图片');
      return b64Blob(first.b64_json, 'image/png');
    }, function (e) {
      if (ctl.late) throw new Error('画图用了超过 10 分钟，已经停下。可以再试一次，或到设置里换一个画图模型。');
      throw e;
    }).finally(function () { clearTimeout(timer); });
  }
  function wait(ms, ctl) {
    return new Promise(function (resolve, reject) {
      var t = setTimeout(resolve, ms);
      ctl.signal.addEventListener('abort', function () { clearTimeout(t); reject(abortError()); });
    });
  }
  function makeVideo(model, prompt, ctl, stage) {
    return callJSON('/v1/videos', { json: { model: model, prompt: prompt }, signal: ctl.signal }).then(function (jobDoc) {
      var id = jobDoc && jobDoc.id;
      if (!id) throw new Error('视频没有生成成功，没有扣点数');
      var path = '/v1/videos/' + encodeURIComponent(id), misses = 0, polls = 0, last = jobDoc;
      // The job's element tells how far the wait is: its id, the polls answered, the misses.
      var mark = stage.parentNode ? stage.parentNode.dataset : {};
      mark.video = id;
      function poll() {
        mark.polls = polls; mark.misses = misses;
        if (polls++ >= 1200) return Promise.resolve(last);
        return wait(3000, ctl).then(function () { return callJSON(path, { signal: ctl.signal }); }).then(function (d) {
          misses = 0; last = d;
          if (d.status === 'completed' || d.status === 'failed' || d.status === 'cancelled') return d;
          stage.textContent = d.status === 'queued' ? '排队中，前面有任务要先做完' : '正在生成';
          return poll();
        }, function (e) {
          if (e.name === 'AbortError' || e.status === 404 || e.status === 401 || e.status === 403) throw e;
          if (++misses > 20) throw new Error('和服务器的连接断了。视频可能还在做，稍后到对话里再看。');
          return poll();
        });
      }
      return poll().then(function (d) {
        if (!d || d.status !== 'completed') throw new Error((d && d.error && (d.error.message || d.error)) || '视频没有生成成功，没有扣点数');
        stage.textContent = '正在取回';
        return call(path + '/content', { signal: ctl.signal }).then(function (r) {
          if (!r.ok) return r.text().then(function (t) { throw new Error(errorText(r.status, t)); });
          return r.blob();
        });
      });
    });
  }

  // ---- attachments ----
  var pending = [];
  function paintPending() {
    clear(els.pics);
    pending.forEach(function (id, i) {
      els.pics.appendChild(h('span', null, mediaImage(id), h('button', { class: 'link', onclick: function () { pending.splice(i, 1); paintPending(); } }, '×')));
    });
  }
  function extOf(name) { var m = /\.[^.]+$/.exec(String(name).toLowerCase()); return m ? m[0] : ''; }
  function fenceFor(text) {
    var longest = 0, re = /`+/g, m;
    while ((m = re.exec(text))) longest = Math.max(longest, m[0].length);
    return '`'.repeat(Math.max(3, longest + 1));
  }
  function addFiles(files) {
    Array.prototype.slice.call(files || []).forEach(function (f) {
      if (PIC_TYPES.indexOf(f.type) >= 0) return addPicture(f);
      if (TEXT_TYPES.indexOf(extOf(f.name)) < 0) { notice('这个文件类型放不进来。'); return; }
      if (f.size > MAX_FILE) { notice(fmt('文件太大（{0} KB），最多 200 KB。', Math.ceil(f.size / 1024))); return; }
      f.text().then(function (t) {
        if (t.indexOf('\u0000') >= 0) { notice('这不像是文本文件，没有放进来。'); return; }
        var fence = fenceFor(t);
        var piece = '文件：' + f.name + '\n' + fence + extOf(f.name).slice(1) + '\n' + t + (t.endsWith('\n') ? '' : '\n') + fence + '\n';
        var next = (els.input.value ? els.input.value + '\n' : '') + piece;
        if (chars(next) > MAX_CHARS) { notice(fmt('这段内容有 {0} 字，超过了 {1} 字。可以分成几段发。', chars(next), MAX_CHARS)); return; }
        els.input.value = next; onInput(); notice('');
      });
    });
  }
  function addPicture(f) {
    if (S.localOnly) { notice('本机模式不能发图片。'); return; }
    if (S.secret) { notice('机密模式不能发图片。'); return; }
    if (pending.length >= MAX_PICS) { notice('一次最多 4 张图片。'); return; }
    createImageBitmap(f).then(function (bmp) {
      var scale = Math.min(1, 1280 / Math.max(bmp.width, bmp.height));
      var c = h('canvas'); c.width = Math.round(bmp.width * scale); c.height = Math.round(bmp.height * scale);
      var g = c.getContext('2d'); g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height); g.drawImage(bmp, 0, 0, c.width, c.height);
      return new Promise(function (resolve) { c.toBlob(resolve, 'image/jpeg', 0.85); });
    }).then(storeMedia).then(function (id) { pending.push(id); paintPending(); }).catch(function () { notice('这张图片读不出来。'); });
  }
  function onPaste(e) {
    var files = Array.prototype.slice.call((e.clipboardData && e.clipboardData.files) || []).filter(function (f) { return PIC_TYPES.indexOf(f.type) >= 0; });
    if (files.length) { e.preventDefault(); addFiles(files); }
  }

  // ---- voice input ----
  var rec = null;
  function toggleVoice() {
    if (rec) { rec.stop(); return; }
    navigator.mediaDevices.getUserMedia({ audio: true }).then(function (stream) {
      var ctx = new AudioContext(), src = ctx.createMediaStreamSource(stream);
      var node = ctx.createScriptProcessor(4096, 1, 1), chunks = [];
      var got = 0;
      node.onaudioprocess = function (e) { chunks.push(new Float32Array(e.inputBuffer.getChannelData(0))); got += e.inputBuffer.length; els.mic.dataset.samples = got; };
      src.connect(node); node.connect(ctx.destination);
      var limit = setTimeout(function () { if (rec) rec.stop(); }, 120000);
      rec = { stop: function () {
        clearTimeout(limit); rec = null;
        node.disconnect(); src.disconnect(); stream.getTracks().forEach(function (t) { t.stop(); });
        var rate = ctx.sampleRate; ctx.close();
        els.mic.textContent = '正在识别…'; els.mic.disabled = true;
        transcribe(wavFile(chunks, rate)).finally(function () { els.mic.textContent = '语音'; els.mic.disabled = false; });
      } };
      els.mic.textContent = '说完了';
    }, function (e) { notice(window.TembraMic.words(e)); });
  }
  // 16 kHz mono 16-bit PCM WAV of the recorded samples.
  function wavFile(chunks, rate) {
    var n = chunks.reduce(function (a, c) { return a + c.length; }, 0), all = new Float32Array(n), at = 0;
    chunks.forEach(function (c) { all.set(c, at); at += c.length; });
    var outN = Math.floor(n * 16000 / rate), buf = new ArrayBuffer(44 + outN * 2), v = new DataView(buf);
    function str(o, s) { for (var i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); }
    str(0, 'RIFF'); v.setUint32(4, 36 + outN * 2, true); str(8, 'WAVE'); str(12, 'fmt ');
    v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 16000, true);
    v.setUint32(28, 32000, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); str(36, 'data'); v.setUint32(40, outN * 2, true);
    for (var i = 0; i < outN; i++) {
      var s = all[Math.min(n - 1, Math.floor(i * rate / 16000))] || 0;
      s = Math.max(-1, Math.min(1, s));
      v.setInt16(44 + i * 2, Math.round(s * 32767), true);
    }
    return new Blob([buf], { type: 'audio/wav' });
  }
  function transcribe(wav) {
    function post(network) {
      var fd = new FormData();
      fd.append('file', wav, 'voice.wav'); fd.append('model', 'qwen3-asr-0.6b');
      return call('/v1/audio/transcriptions', { body: fd, headers: network ? { 'X-Tembra-Network': '1' } : {} }).then(function (r) {
        return r.text().then(function (t) { if (!r.ok) throw new Error(errorText(r.status, t)); try { var d = JSON.parse(t); return String(d.text || ''); } catch (_) { return t; } });
      });
    }
    return post(false).catch(function (e) { if (S.localOnly || S.secret) throw e; return post(true); }).then(function (text) {
      text = text.trim();
      if (!text) { notice('没听出字，再说一次试试。'); return; }
      els.input.value = (els.input.value ? els.input.value + ' ' : '') + text; onInput();
    }, function (e) { notice(fmt('语音识别失败：{0}', e.message)); });
  }

  // ---- share links and export ----
  function b64url(bytes) { var s = ''; for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]); return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''); }
  function unb64url(t) { var s = atob(t.replace(/-/g, '+').replace(/_/g, '/')), b = new Uint8Array(s.length); for (var i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); return b; }
  function pipe(bytes, stream) { return new Response(new Blob([bytes]).stream().pipeThrough(stream)).arrayBuffer().then(function (b) { return new Uint8Array(b); }); }
  function shareText(conv) {
    var m = conv.messages.filter(function (x) { return (x.role === 'user' || x.role === 'assistant') && x.content; }).map(function (x) {
      var text = x.kind ? fmt(x.kind === 'image' ? '（图片：{0}）' : '（视频：{0}）', x.usedPrompt || x.content) : x.content;
      if (x.pics && x.pics.length) text = fmt('（附了 {0} 张图片，没有随链接分享）', x.pics.length) + '\n' + text;
      return x.role === 'assistant' && x.model ? [x.role, text, modelLabel(x.model)] : [x.role, text];
    });
    return JSON.stringify({ v: 1, t: String(conv.title).slice(0, 200), m: m });
  }
  // The share link's fragment text, or an error text.
  function shareLink(conv) {
    if (typeof CompressionStream === 'undefined') return Promise.resolve({ error: '这个浏览器做不了分享链接，可以用“导出”。' });
    return pipe(new TextEncoder().encode(shareText(conv)), new CompressionStream('deflate-raw')).then(function (z) {
      var t = b64url(z);
      if (t.length > SHARE_MAX) return { error: '这个对话太长，放不进链接。可以用“导出”存成文件发给别人。' };
      return { link: location.origin + location.pathname + '#share=' + t, length: t.length };
    });
  }
  function shareConversation() {
    if (!S.conv || !S.conv.messages.length) return;
    shareLink(S.conv).then(function (r) {
      if (r.error) { notice(r.error); return; }
      dialog('分享链接', function (box, close) {
        var input = h('input', { type: 'text', value: r.link, readOnly: true, id: 'share-link' });
        append(box, [input, h('div', { class: 'row' }, h('button', { class: 'primary', onclick: function () { if (navigator.clipboard) navigator.clipboard.writeText(r.link).catch(function () {}); close(); } }, '复制链接'), h('button', { onclick: close }, '关闭'))]);
      });
    });
  }
  function readShare(t) {
    return pipe(unb64url(t), new DecompressionStream('deflate-raw')).then(function (b) {
      var d = JSON.parse(new TextDecoder().decode(b));
      if (!d || d.v !== 1 || !Array.isArray(d.m)) return null;
      var msgs = d.m.filter(function (x) { return Array.isArray(x) && (x[0] === 'user' || x[0] === 'assistant') && typeof x[1] === 'string' && x[1]; }).slice(0, 500)
        .map(function (x) { var m = { role: x[0], content: x[1].slice(0, 200000), t: 0 }; if (x[2]) m.label = String(x[2]).slice(0, 80); return m; });
      return { id: '', title: String(d.t || '新对话').slice(0, 200), system: '', model: '', messages: msgs, pinned: false, updated: 0, projectId: '' };
    }).catch(function () { return null; });
  }
  function continueShared() {
    var copy = S.conv;
    history.replaceState(null, '', location.pathname + location.search);
    S.readOnly = false;
    S.pendingCopy = copy;
    start();
  }
  function exportConversation() {
    var c = S.conv;
    if (!c || !c.messages.length) return;
    var md = '# ' + c.title + '\n\n' + c.messages.map(function (m) {
      var who = m.role === 'user' ? '我' : m.model ? modelLabel(m.model) : '助手';
      var text = m.kind ? fmt(m.kind === 'image' ? '（图片：{0}）' : '（视频：{0}）', m.usedPrompt || m.content) : m.content;
      return '## ' + who + '\n\n' + text + '\n';
    }).join('\n');
    download(new Blob([md], { type: 'text/markdown' }), exportName(c.title));
  }
  function exportName(title) { return String(title).replace(/[\\/:*?"<>|\s]+/g, '_').slice(0, 60) + '.md'; }

  // ---- dialogs, settings, projects ----
  // One dialog at a time; Esc closes it, and the focus goes back where it came from (a
  // dialog opened from another goes back where the first came from).
  var openDialog = null;
  function dialog(title, fill) {
    var ov = $('overlay');
    var from = openDialog ? openDialog.from : document.activeElement;
    clear(ov); ov.hidden = false;
    var box = h('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title }, h('h2', null, title));
    var me = { from: from, close: close };
    function close() {
      if (openDialog !== me) return;
      openDialog = null;
      ov.hidden = true; clear(ov);
      if (from && from.isConnected && from.focus) from.focus();
    }
    openDialog = me;
    ov.appendChild(box);
    fill(box, close);
    if (openDialog === me && !box.contains(document.activeElement)) {
      var first = box.querySelector('input, textarea, select, button');
      if (first) first.focus();
    }
    return close;
  }
  function projects() { try { var l = JSON.parse(ls('duvra-chat-projects') || '[]'); return Array.isArray(l) ? l : []; } catch (_) { return []; } }
  function saveProjects(list) { ls('duvra-chat-projects', JSON.stringify(list)); paintProjects(); }
  function rand36(n) { var s = ''; while (s.length < n) s += Math.random().toString(36).slice(2); return s.slice(0, n); }
  function notesSize(notes) { return notes.reduce(function (a, n) { return a + String(n.text).length; }, 0); }
  function projectsDialog() {
    dialog('项目', function (box, close) {
      var map = projectMap();
      var list = projects().sort(function (a, b) { return (b.updated || 0) - (a.updated || 0); });
      if (!list.length) box.appendChild(h('p', { class: 'msgline' }, '还没有项目。'));
      list.forEach(function (p) {
        var convs = Object.keys(map).filter(function (k) { return map[k] === p.id; }).length;
        box.appendChild(h('div', { class: 'row project', 'data-id': p.id }, h('strong', null, p.name), h('span', { class: 'msgline' }, fmt('{0} 个对话 · {1} 份资料', convs, (p.notes || []).length)),
          h('button', { onclick: function () { S.project = p.id; close(); paintProjects(); newConversation(); refreshList(); } }, '进入'),
          h('button', { onclick: function () { close(); editProject(p); } }, '编辑'),
          h('button', { onclick: function () {
            if (!confirm(fmt('删除项目“{0}”？它的对话会留下。', p.name))) return;
            saveProjects(projects().filter(function (x) { return x.id !== p.id; }));
            var m = projectMap(); Object.keys(m).forEach(function (k) { if (m[k] === p.id) delete m[k]; }); ls('duvra-chat-proj-map', JSON.stringify(m));
            if (S.project === p.id) S.project = '';
            close(); refreshList();
          } }, '删除')));
      });
      append(box, [h('div', { class: 'row' }, h('button', { class: 'primary', onclick: function () { close(); editProject(null); } }, '新建项目'),
        S.project ? h('button', { onclick: function () { S.project = ''; close(); paintProjects(); newConversation(); refreshList(); } }, '离开项目') : null, h('button', { onclick: close }, '关闭'))]);
    });
  }
  function editProject(p) {
    var draft = p ? JSON.parse(JSON.stringify(p)) : { id: 'p_' + Date.now().toString(36) + rand36(4), name: '', instructions: '', notes: [], updated: 0 };
    dialog(p ? '编辑项目' : '新建项目', function (box, close) {
      var name = h('input', { type: 'text', id: 'project-name', maxLength: 60, placeholder: '项目名称', value: draft.name });
      var instr = h('textarea', { rows: 4, id: 'project-instructions', placeholder: '项目指令' });
      instr.value = draft.instructions || '';
      var notes = h('div', { class: 'notes' });
      var line = h('p', { class: 'msgline bad', id: 'project-message' });
      function paintNotes() {
        clear(notes);
        draft.notes.forEach(function (n, i) { notes.appendChild(h('div', { class: 'row' }, n.name, h('button', { class: 'link', onclick: function () { draft.notes.splice(i, 1); paintNotes(); } }, '删除'))); });
      }
      function addNote(noteName, text) {
        if (text.indexOf('\u0000') >= 0) { line.textContent = '这不像是文本文件，没有放进来。'; return; }
        if (notesSize(draft.notes) + text.length > PROJECT_NOTES_MAX) { line.textContent = '资料总大小不能超过 120 KB。'; return; }
        draft.notes.push({ id: 'n_' + Date.now() + '_' + rand36(4), name: noteName, text: text });
        line.textContent = ''; paintNotes();
      }
      var file = h('input', { type: 'file', hidden: true, id: 'project-note-file', multiple: true, onchange: function () {
        Array.prototype.slice.call(file.files).forEach(function (f) { f.text().then(function (t) { addNote(f.name, t); }); });
        file.value = '';
      } });
      var typed = h('textarea', { rows: 3, id: 'project-note-text', placeholder: '笔记内容' });
      paintNotes();
      append(box, [name, instr, h('strong', null, '资料'), notes, file,
        h('div', { class: 'row' }, h('button', { onclick: function () { file.click(); } }, '添加文件'), h('button', { id: 'project-add-note', onclick: function () { if (typed.value.trim()) { addNote('笔记', typed.value); typed.value = ''; } } }, '添加笔记')), typed, line,
        h('div', { class: 'row' }, h('button', { class: 'primary', id: 'project-save', onclick: function () {
          draft.name = name.value.trim().slice(0, 60);
          if (!draft.name) { line.textContent = '请填写项目名称。'; return; }
          draft.instructions = instr.value; draft.updated = Date.now();
          saveProjects(projects().filter(function (x) { return x.id !== draft.id; }).concat([draft]));
          close();
        } }, '保存'), h('button', { onclick: close }, '取消'))]);
    });
  }
  function convSettings() {
    if (!S.conv) return;
    dialog('对话设置', function (box, close) {
      var sel = h('select', null, h('option', { value: '' }, '无（普通对话）'), projects().map(function (p) { return h('option', { value: p.id }, p.name); }));
      sel.value = S.conv.projectId || '';
      var sys = h('textarea', { rows: 5, maxLength: 4000, placeholder: '这个对话的系统提示' });
      sys.value = S.conv.system || '';
      append(box, [h('div', { class: 'row' }, '项目', sel), sys, h('div', { class: 'row' },
        h('button', { class: 'primary', onclick: function () { S.conv.projectId = sel.value; S.conv.system = sys.value.slice(0, 4000); var map = projectMap(); if (sel.value) map[S.conv.id] = sel.value; else delete map[S.conv.id]; ls('duvra-chat-proj-map', JSON.stringify(map)); close(); if (S.conv.messages.length) save(); } }, '保存'),
        h('button', { onclick: close }, '取消'))]);
    });
  }
  function pageSettings() {
    dialog('设置', function (box, close) {
      var saveBox = h('input', { type: 'checkbox', checked: ls('duvra-chat-save') !== 'off', onchange: function () { ls('duvra-chat-save', saveBox.checked ? null : 'off'); refreshList(); } });
      var theme = h('select', { onchange: function () { ls('duvra-chat-theme', theme.value || null); applyTheme(); } }, h('option', { value: '' }, '跟随系统'), h('option', { value: 'light' }, '浅色'), h('option', { value: 'dark' }, '深色'));
      theme.value = ls('duvra-chat-theme');
      append(box, [h('label', { class: 'row' }, saveBox, '把对话、图片和视频保存在这个浏览器里'), vaultCard(close), h('div', { class: 'row' }, '外观', theme)]);
      ['image', 'video'].forEach(function (kind) {
        var list = offered(kind);
        if (list.length < 2) return;
        var sel = h('select', { onchange: function () { ls('duvra-chat-' + kind + '-model', sel.value); } }, list.map(function (m) { return h('option', { value: m.id }, modelLabel(m)); }));
        sel.value = makerModel(kind);
        box.appendChild(h('div', { class: 'row' }, kind === 'image' ? '画图模型' : '视频模型', sel));
      });
      append(box, [h('div', { class: 'row' },
        h('button', { onclick: function () { store('/api/export').then(function (l) { download(new Blob([JSON.stringify(l, null, 2)], { type: 'application/json' }), 'tembra-chats.json'); }).catch(function (e) { notice(e.message); }); } }, '导出全部对话'),
        h('button', { onclick: function () { if (!confirm('删除这个浏览器里保存的全部内容？删掉后找不回来。')) return; local('/api/data', 'DELETE').then(function () { close(); newConversation(); refreshList(); paintAccount(); }); } }, '删除这个浏览器里保存的全部内容')),
        h('div', { class: 'row' }, h('a', { href: '/#/share' }, '共享 GPU 赚点数'), h('a', { href: '/#/account' }, '账户')),
        h('div', { class: 'row' }, h('button', { onclick: close }, '关闭'))]);
    });
  }

  // ---- the vault screens ----
  function vaultCard(closeDialog) {
    var card = h('div', { class: 'panel vault-card' });
    var line = h('p', { class: 'msgline', id: 'vault-message' });
    function say(t, bad) { line.textContent = t; line.classList.toggle('bad', !!bad); }
    if (!Vault) return card;
    if (!Vault.isEnabled(S.tenant)) {
      var a = h('input', { type: 'password', id: 'vault-pass', placeholder: '口令（至少 8 个字符）' });
      var b = h('input', { type: 'password', id: 'vault-pass2', placeholder: '再输一次' });
      append(card, [h('strong', null, '本机加密'), a, b, h('button', { id: 'vault-on', onclick: function () {
        if (a.value.normalize('NFKC').length < 8) return say('口令至少需要 8 个字符。', true);
        if (a.value !== b.value) return say('两次输入的口令不一致。', true);
        say('正在加密本机聊天记录…');
        enableVault(a.value).then(function () {
          var on = vaultCard(closeDialog);
          card.replaceWith(on);
          on.querySelector('#vault-message').textContent = '已开启本机加密并完成历史记录加密。';
          paintAccount();
        }, function (e) { say(e.message, true); });
      } }, '开启本机加密'), line]);
      return card;
    }
    function ask(label, act) {
      var p = h('input', { type: 'password', placeholder: label });
      var go = h('button', { class: 'primary', onclick: function () { act(p.value); } }, '确定');
      append(card, [p, go]);
      p.focus();
    }
    var file = h('input', { type: 'file', accept: '.json,.tembravault', hidden: true, id: 'vault-import-file', onchange: function () {
      var f = file.files[0]; if (!f) return;
      ask('备份的口令', function (pass) { f.text().then(function (t) { return importVault(t, pass); }).then(function (n) { say(fmt('已导入 {0} 个加密对话。', n)); refreshList(); }, function () { say('口令不对或备份文件已损坏。', true); }); });
    } });
    append(card, [h('strong', null, '本机加密：已开启'), h('div', { class: 'row' },
      h('button', { onclick: function () { closeDialog(); lockNow(); } }, '立即锁定'),
      h('button', { id: 'vault-export', onclick: function () { ask('备份口令（至少 8 个字符）', function (pass) {
        if (pass.normalize('NFKC').length < 8) return say('口令至少需要 8 个字符。', true);
        store('/api/export').then(function (chats) { return Vault.exportBackup(S.tenant, chats, pass); }).then(function (text) { download(new Blob([text], { type: 'application/json' }), 'tembra-chats.tembravault.json'); say('已导出加密备份。'); }, function (e) { say(e.message, true); });
      }); } }, '导出加密备份'),
      h('button', { id: 'vault-import', onclick: function () { file.click(); } }, '导入加密备份'), file,
      h('button', { onclick: function () { ask('当前口令', function (pass) {
        Vault.verifyPassphrase(S.tenant, pass).then(function (ok) {
          if (!ok) return say('口令不对，未关闭本机加密。', true);
          return disableVault().then(function () {
            var off = vaultCard(closeDialog);
            card.replaceWith(off);
            off.querySelector('#vault-message').textContent = '已关闭本机加密。';
            paintAccount();
          });
        });
      }); } }, '关闭本机加密')), line]);
    return card;
  }
  function allRecords() { return Promise.all([idbAll('chats', S.tenant + '/'), idbAll('media', S.tenant + '/')]); }
  function enableVault(pass) {
    return Vault.setup(S.tenant, pass).then(allRecords).then(function (both) {
      return Promise.all(both[0].map(function (r) { return openChat(r.value).then(sealChat).then(function (s) { return idbPut('chats', r.key, s); }); })
        .concat(both[1].map(function (r) { return openMedia(r.value).then(function (b) { return sealMedia(r.key.slice(S.tenant.length + 1), b); }).then(function (s) { return idbPut('media', r.key, s); }); })));
    }).then(function () { touchVault(); }, function (e) { Vault.disable(S.tenant); throw e; });
  }
  function disableVault() {
    return allRecords().then(function (both) {
      return Promise.all(both[0].map(function (r) { return openChat(r.value).then(function (c) { return idbPut('chats', r.key, c); }); })
        .concat(both[1].map(function (r) { return openMedia(r.value).then(function (b) { return idbPut('media', r.key, { type: b.type, data: b }); }); })));
    }).then(function () { Vault.disable(S.tenant); });
  }
  function importVault(text, pass) {
    return Vault.importBackup(text, pass).then(function (plain) {
      var chats = plain.chats || [];
      return chats.reduce(function (p, c) { return p.then(function () { return store('/api/chats', 'POST', c); }); }, Promise.resolve()).then(function () { return chats.length; });
    });
  }
  function lockNow() {
    if (!Vault || !Vault.isEnabled(S.tenant)) return;
    S.locking = true;
    stopAnswer();
    S.locking = false;
    S.streaming = null;
    clearTimeout(lockTimer);
    Vault.lock();
    S.conv = null; S.list = [];
    if (els.list) clear(els.list);
    Object.keys(S.urls).forEach(function (k) { URL.revokeObjectURL(S.urls[k]); });
    S.urls = {};
    if (openDialog) openDialog.close();
    $('overlay').hidden = true;
    lockScreen();
  }
  function lockScreen() {
    $('side').hidden = true; $('bar').hidden = true; $('composer').hidden = true;
    var log = clear($('log'));
    var pass = h('input', { type: 'password', id: 'unlock-pass', placeholder: '口令' });
    var line = h('p', { class: 'msgline bad', id: 'unlock-message' });
    log.appendChild(h('div', { class: 'screen', id: 'locked-screen' }, h('h2', null, '本机加密保险箱已锁定'), pass,
      h('button', { class: 'primary', id: 'unlock', onclick: function () {
        Vault.unlock(S.tenant, pass.value).then(function () {
          $('side').hidden = false; $('bar').hidden = false; $('composer').hidden = false;
          touchVault(); startChat();
        }, function () { line.textContent = '口令不对，无法解密本机记录。'; });
      } }, '解锁记录'), line));
  }

  // ---- accounts and start-up ----
  function loadAccount() {
    return call('/v1/account').then(function (r) {
      if (r.status === 401) { S.account = 'denied'; S.tenant = ''; return; }
      if (!r.ok) { S.account = 'away'; return; }
      return r.json().then(function (d) {
        S.account = 'ok'; S.tenant = String(d.tenant || '');
        var bal = d.balance && typeof d.balance === 'object' ? d.balance.available : d.available;
        S.balance = typeof bal === 'number' ? bal : null;
      });
    }, function () { S.account = 'away'; });
  }
  function refreshAccount() {
    if (S.localOnly) return;
    loadAccount().then(function () { if (els.balance && S.balance !== null) { els.balance.hidden = false; els.balance.textContent = '余额 ' + S.balance; } });
  }
  // Inside the client a "try-" tenant's models come from "/v1/models" like everyone's:
  // the local server does not forward "/v1/trial".
  function loadModels() {
    return callJSON('/v1/models').then(function (d) {
      S.models = (d && Array.isArray(d.data) ? d.data : []).filter(function (e) { return e && e.id !== undefined; }).map(modelEntry);
    }, function () { S.models = S.models || []; });
  }
  function loadBots() {
    if (isPublic() || !els.bots) return;
    // The person's bots are the hive's agents, which the local server lists.
    call('/api/hive/agents').then(function (r) { return r.ok ? r.json() : null; }).then(function (d) {
      var list = d && d.agents;
      if (!Array.isArray(list) || !els.bots) return;
      clear(els.bots);
      if (list.length) els.bots.appendChild(h('div', { class: 'group' }, '机器人'));
      list.slice(0, 3).forEach(function (b) { els.bots.appendChild(h('nav', null, h('a', { href: '/#/bots' }, b.name || b.id || '机器人'))); });
    }).catch(function () {});
  }
  function paintProjects() {
    if (!els.projects) return;
    clear(els.projects);
    var list = projects().sort(function (a, b) { return (b.updated || 0) - (a.updated || 0); }).slice(0, 4);
    if (!list.length) return;
    els.projects.appendChild(h('div', { class: 'group' }, '项目'));
    list.forEach(function (p) {
      els.projects.appendChild(h('nav', null, h('a', { href: '#', onclick: function (e) { e.preventDefault(); S.project = S.project === p.id ? '' : p.id; newConversation(); refreshList(); } }, (S.project === p.id ? '● ' : '') + p.name)));
    });
  }
  function migrate() {
    if (ls('duvra-chat-migrated') === '1') return Promise.resolve();
    var olds = [];
    [['chat', ''], ['code', '[代码] ']].forEach(function (kind) {
      var raw = ls('tamsel.convs.' + kind[0]), list;
      try { list = JSON.parse(raw || '[]'); } catch (_) { list = []; }
      (Array.isArray(list) ? list : []).forEach(function (c) {
        var msgs = (c && Array.isArray(c.messages) ? c.messages : []).filter(function (m) { return m && (m.role === 'user' || m.role === 'assistant') && m.content; }).map(function (m) { return { role: m.role, content: String(m.content), t: m.t || 0 }; });
        if (msgs.length) olds.push({ title: kind[1] + (c.title || '旧对话'), messages: msgs, t: c.updated || c.t || 0 });
      });
    });
    olds.sort(function (a, b) { return a.t - b.t; });
    return olds.reduce(function (p, c) { return p.then(function () { return store('/api/chats', 'POST', c); }); }, Promise.resolve())
      .then(function () { ls('duvra-chat-migrated', '1'); }, function () {});
  }
  function keepKey(key) { ['duvra-chat-key', 'duvra-trial-key', 'tembra-trial-key'].forEach(function (k) { ls(k, key); }); }
  function loadTrialModels() {
    return callJSON('/v1/trial').then(function (d) {
      var list = d && Array.isArray(d.models) ? d.models : null;
      if (!list) return;
      S.models = list.filter(function (e) { return e && e.id !== undefined; }).map(function (e) {
        return modelEntry({ id: e.id, kind: e.kind === 'chat' ? 'text' : e.kind });
      });
    }, function () { /* the ordinary list stays */ });
  }
  // The public site's free trial: the gateway's puzzle is solved in a background worker,
  // and the key it answers is kept like a handed one.
  function publicTrial(progress) {
    return callJSON('/v1/trial').then(function (c) {
      if (!c || typeof c.challenge !== 'string') throw new Error('没有拿到试用题目');
      return new Promise(function (resolve, reject) {
        var w = new Worker('/chat/pow.js');
        w.onmessage = function (e) {
          var d = e.data || {};
          if (d.tried) progress(d.tried);
          if (d.nonce !== undefined) { w.terminate(); resolve(String(d.nonce)); }
        };
        w.onerror = function (e) { w.terminate(); reject(new Error(e.message || 'worker failed')); };
        w.postMessage({ challenge: c.challenge, bits: Number(c.bits) || 0 });
      }).then(function (nonce) { return callJSON('/v1/trial', { json: { challenge: c.challenge, nonce: nonce } }); });
    }).then(function (d) {
      if (!d || typeof d.api_key !== 'string' || !d.api_key) throw new Error('没有拿到试用密钥');
      keepKey(d.api_key);
    });
  }
  function notSignedIn(away) {
    $('side').hidden = true; $('bar').hidden = true; $('composer').hidden = true;
    var log = clear($('log'));
    var err = h('p', { class: 'msgline bad' });
    var localPanel = h('div', { class: 'panel' }, h('strong', null, '用这台电脑上的模型'), h('p', null, h('a', { href: '/#/local' }, '去本机模型')));
    if (away) {
      log.appendChild(h('div', { class: 'screen', id: 'away' }, h('h2', null, '现在连不上平台'), h('p', null, '你的账户和对话都还在，网络恢复后点“重试”。'),
        h('button', { class: 'primary', onclick: function () { start(); } }, '重试'), localPanel));
      return;
    }
    var trial = h('button', { class: 'primary', onclick: function () {
      trial.disabled = true;
      err.textContent = '';
      var asked = isPublic() ? publicTrial(function (n) { err.textContent = fmt('正在准备试用…（已试 {0} 次）', n); }) : callJSON('/api/trial', { json: {} });
      asked.then(function () {
        var then = new URLSearchParams(location.search).get('then') || '';
        if (/^\/console\/(hive|agents)(\?.*)?$/.test(then)) location.assign(then); else start();
      }, function (e) { trial.disabled = false; err.textContent = e.message; });
    } }, '不用注册，先试用');
    log.appendChild(h('div', { class: 'screen', id: 'welcome' }, h('h2', null, fmt('{0}聊天', BRAND)),
      h('div', { class: 'panel' }, h('strong', null, '免费试用'), h('p', null, trial), err),
      h('div', { class: 'panel' }, h('strong', null, '用邮箱登录'), h('p', null, h('a', { href: '/#/account' }, '去登录'))), localPanel));
  }
  function startChat() {
    $('side').hidden = false; $('bar').hidden = false; $('composer').hidden = false;
    buildPage();
    loadBots();
    paintProjects();
    return migrate().then(function () {
      var copy = S.pendingCopy;
      S.pendingCopy = null;
      if (copy) {
        copy.messages = copy.messages.map(function (m) { var x = { role: m.role, content: m.content, t: Date.now() }; return x; });
        S.conv = copy; drawLog();
        return save(copy);
      }
      newConversation();
      return refreshList();
    });
  }
  function start() {
    // A key handed in the address never stays there; only the public site keeps it, since
    // inside the client the core holds the key itself.
    var handed = /^#key=(.*)$/.exec(location.hash);
    if (handed) history.replaceState(null, '', location.pathname + location.search);
    var share = /^#share=(.+)$/.exec(location.hash);
    if (share) {
      return readShare(share[1]).then(function (c) {
        if (!c) { history.replaceState(null, '', location.pathname + location.search); return start(); }
        S.readOnly = true; S.conv = c;
        $('bar').hidden = true; $('composer').hidden = true; $('side').hidden = true;
        drawLog();
      });
    }
    return callJSON('config.json').catch(function () { return {}; }).then(function (cfg) {
      S.config = cfg && typeof cfg === 'object' ? cfg : {};
      // Only an explicit "embedded": false makes the public site; the client always says true.
      S.config.embedded = S.config.embedded !== false;
      S.gatewayBase = isPublic() && typeof S.config.gateway === 'string' ? S.config.gateway.replace(/\/+$/, '') : '';
      if (isPublic() && handed) {
        var key = '';
        try { key = decodeURIComponent(handed[1]); } catch (_) { key = ''; }
        if (key.length >= 8 && key.length <= 200) keepKey(key);
      }
      // The mint is not forwarded inside the client, so only the public site asks it.
      return Promise.all([loadAccount(), loadModels(), isPublic() ? loadMint() : null]);
    }).then(function () {
      // A trial tenant of the public site is offered the trial's own models.
      if (isPublic() && /^try-/.test(S.tenant)) return loadTrialModels();
    }).then(function () {
      S.localOnly = false;
      if (S.tenant) ls('duvra-chat-tenant', S.tenant);
      else if (S.models.some(function (m) { return m.local; })) { S.tenant = ls('duvra-chat-tenant') || 'local'; S.localOnly = true; }
      if (!S.tenant) return notSignedIn(S.account === 'away');
      if (Vault && Vault.isLocked(S.tenant)) return lockScreen();
      return startChat();
    });
  }
  window.addEventListener('hashchange', function () { if (/^#share=/.test(location.hash)) location.reload(); });

  window.DuvraChat = {
    detectKind: detectKind, modelKind: modelKind, modelRank: function (m) { return modelRank(modelEntry(m)); }, modelLabel: function (m) { return modelLabel(modelEntry(typeof m === 'string' ? { id: m } : m)); },
    pickerModels: function (list, keep) { return pickerModels(list.map(modelEntry), keep).map(function (m) { return m.id; }); },
    defaultModel: function (list, conv, q) { return defaultModel(pickerModels(list.map(modelEntry), conv), conv, q); },
    splitThinking: splitThinking, parseFences: parseFences, cleanSVG: cleanSVG, shareLink: shareLink, shareText: shareText, readShare: readShare,
    exportName: exportName, progress: progress, wavFile: wavFile, fenceFor: fenceFor, local: local, state: S, freshFacts: freshFacts,
  };
  start().catch(function (e) { report('JS_START', e && e.message, e && e.stack); });
})();
