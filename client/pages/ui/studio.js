// Imagine (pictures and short videos from the network's models, kept as works in the
// browser) and Build (a single-file web app made in conversation, previewed in a frame
// of its own and exported as one HTML file).
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h, api = T.api, clear = T.clear;

  // ---- works, in the browser only ----
  var MAX_WORKS = 200;
  var dbOpen = null;
  function db() {
    if (!dbOpen) {
      dbOpen = new Promise(function (resolve, reject) {
        var req = indexedDB.open('tembra-works', 1);
        req.onupgradeneeded = function () { req.result.createObjectStore('works', { keyPath: 'id' }); };
        req.onsuccess = function () { resolve(req.result); };
        req.onerror = function () { reject(req.error); };
      });
    }
    return dbOpen;
  }
  function store(mode, work) {
    return db().then(function (d) {
      return new Promise(function (resolve, reject) {
        var tx = d.transaction('works', mode);
        var out = work(tx.objectStore('works'));
        tx.oncomplete = function () { resolve(out && 'result' in out ? out.result : undefined); };
        tx.onerror = function () { reject(tx.error); };
      });
    });
  }
  function allWorks() {
    return store('readonly', function (s) { return s.getAll(); }).then(function (list) {
      return (list || []).sort(function (a, b) { return b.created - a.created; });
    });
  }
  // Adds a work, then drops the oldest beyond the limit.
  function addWork(w) {
    return store('readwrite', function (s) { s.put(w); }).then(allWorks).then(function (list) {
      var extra = list.slice(MAX_WORKS);
      if (!extra.length) return;
      return store('readwrite', function (s) { extra.forEach(function (x) { s.delete(x.id); }); });
    });
  }
  function deleteWork(id) { return store('readwrite', function (s) { s.delete(id); }); }
  function workID(index) {
    return Date.now() + '-' + (index === undefined ? '' : index + '-') + Math.random().toString(36).slice(2, 10);
  }

  // ---- models ----
  var modelList = null;  // for the page's life
  function models() {
    if (!modelList) modelList = T.models().then(function (l) { return l.map(function (m) { return m.id; }); }, function () { modelList = null; return []; });
    return modelList;
  }
  var PICTURE = /image|flux|sdxl|stable/i, VIDEO = /video|wan|t2v|i2v/i;

  var RATIOS = [['1:1', '1024x1024'], ['3:4', '768x1024'], ['4:3', '1024x768'], ['16:9', '1024x576'], ['9:16', '576x1024']];
  var STYLES = [['水彩插画', '柔和的水彩插画风格，'], ['电影写实', '电影级自然光摄影，35mm 镜头，'], ['极简海报', '极简瑞士平面设计海报，留白克制，'], ['3D 渲染', '细腻的磨砂材质 3D 渲染，棚拍柔光，']];
  var AGENTS = [['短视频', 'short-video'], ['短剧', 'drama-studio'], ['海报设计', 'poster-design']];
  var IDEAS = ['清晨薄雾里的江南小镇，石桥和乌篷船', '一只戴着宇航员头盔的橘猫，漂浮在星空里', '极简风格的咖啡店招牌，暖色调'];

  function b64Blob(b64, type) {
    var bin = atob(b64);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new Blob([bytes], { type: type });
  }
  function download(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = h('a', { href: url, download: name });
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
  }
  // A picture as the first frame of a video: on white, at most 1024 pixels on the longer
  // side, Base64 JPEG without the data prefix.
  function firstFrame(blob) {
    return createImageBitmap(blob).then(function (img) {
      var scale = Math.min(1, 1024 / Math.max(img.width, img.height));
      var c = document.createElement('canvas');
      c.width = Math.round(img.width * scale); c.height = Math.round(img.height * scale);
      var g = c.getContext('2d');
      g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
      g.drawImage(img, 0, 0, c.width, c.height);
      return c.toDataURL('image/jpeg', 0.9).replace(/^data:[^,]*,/, '');
    });
  }
  function wait(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  // ---- Imagine ----
  var im = { kind: null, ratio: '1:1', n: 2, seconds: 4, model: {}, style: '', frame: null, confirm: null };

  function drawImagine(mount, ctx) {
    return models().then(function (ids) {
      if (!ctx.current()) return;
      var pictures = ids.filter(function (id) { return PICTURE.test(id); });
      var videos = ids.filter(function (id) { return VIDEO.test(id); });
      if (!im.kind) im.kind = pictures.length || !videos.length ? 'image' : 'video';
      var redraw = function () { clear(mount); drawImagine(mount, ctx); };
      var of = im.kind === 'image' ? pictures : videos;
      var model = of.indexOf(im.model[im.kind]) >= 0 ? im.model[im.kind] : of[0];
      var prompt = h('textarea', { rows: 3, id: 'imagine-prompt', placeholder: '描述你想要的画面…' });
      prompt.value = im.draft || '';
      prompt.addEventListener('input', function () { im.draft = prompt.value; });
      var status = h('p', { class: 'muted', id: 'imagine-status' });
      var wall = h('div', { class: 'wall', id: 'works' });
      var go = h('button', { class: 'primary' }, im.kind === 'image' ? '生成图片' : '生成视频');
      var pill = function (text, on, click) { return h('button', { class: 'pill-choice' + (on ? ' on' : ''), onclick: click }, text); };

      var options = [h('div', { class: 'row' }, pill('图片', im.kind === 'image', function () { im.kind = 'image'; redraw(); }),
        pill('视频', im.kind === 'video', function () { im.kind = 'video'; redraw(); }))];
      if (im.kind === 'image') {
        options.push(h('div', { class: 'row' }, RATIOS.map(function (r) { return pill(r[0], im.ratio === r[0], function () { im.ratio = r[0]; redraw(); }); }),
          h('span', { class: 'muted' }, '张数'), [1, 2, 4].map(function (n) { return pill(String(n), im.n === n, function () { im.n = n; redraw(); }); })));
      } else {
        options.push(h('div', { class: 'row' }, h('span', { class: 'muted' }, '时长'),
          [2, 3, 4].map(function (s) { return pill(s + ' 秒', im.seconds === s, function () { im.seconds = s; redraw(); }); }),
          h('span', { class: 'muted' }, '864×480')));
        if (im.frame) {
          var thumb = h('img', { class: 'first-frame', alt: '首帧' });
          thumb.src = URL.createObjectURL(im.frame);
          options.push(h('div', { class: 'row' }, thumb, h('span', null, '以这张图为首帧'),
            h('button', { onclick: function () { im.frame = null; redraw(); } }, '去掉')));
        }
      }
      if (of.length >= 2) {
        var sel = h('select', { 'aria-label': '模型', onchange: function () { im.model[im.kind] = sel.value; } },
          of.map(function (id) { return h('option', { value: id, selected: id === model }, id); }));
        options.push(h('div', { class: 'row' }, sel));
      }
      var styles = h('div', { class: 'row' }, STYLES.map(function (s) {
        return pill(s[0], false, function () {
          var text = prompt.value;
          STYLES.forEach(function (o) { if (text.indexOf(o[1]) === 0) text = text.slice(o[1].length); });
          prompt.value = s[1] + text; im.draft = prompt.value;
        });
      }), AGENTS.map(function (a) { return h('a', { class: 'pill-choice', href: '/console/hive?agent=' + a[1] }, a[0]); }));
      var ideas = h('div', { class: 'row' }, IDEAS.map(function (t) {
        return h('button', { class: 'idea', onclick: function () { prompt.value = t; im.draft = t; } }, t);
      }));

      var show = function () {
        return allWorks().then(function (list) {
          if (!ctx.current()) return;
          clear(wall);
          list.forEach(function (w) { wall.appendChild(workCard(w, videos.length > 0, redraw, again)); });
        });
      };
      var again = function (w) {
        im.kind = w.kind;
        if (w.kind === 'image') RATIOS.forEach(function (r) { if (r[1] === w.size) im.ratio = r[0]; });
        return run(w.prompt, w.kind, w.model || model, w.kind === 'image' ? w.size : '864x480');
      };
      var run = function (text, kind, m, size) {
        go.disabled = true; status.className = 'muted';
        var job = kind === 'image' ? pictureRun(text, m, size, im.n, status) : videoRun(text, m, im.seconds, im.frame, status);
        return job.then(function () { status.textContent = ''; return show(); }, function (e) {
          status.className = 'error-line'; status.textContent = e.message;
        }).then(function () { go.disabled = false; T.refreshBalance(); });
      };
      go.addEventListener('click', function () {
        var text = prompt.value.trim();
        if (!text || !model) return;
        run(text, im.kind, model, im.kind === 'image' ? RATIOS.filter(function (r) { return r[0] === im.ratio; })[0][1] : '864x480');
      });
      prompt.addEventListener('keydown', function (e) { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); go.click(); } });

      mount.appendChild(h('h1', null, 'Imagine'));
      mount.appendChild(h('div', { class: 'card' }, options, model ? [prompt, styles, ideas, h('div', { class: 'row' }, go)]
        : h('p', { class: 'muted' }, '当前没有可用的' + (im.kind === 'image' ? '图片' : '视频') + '模型。'), status));
      mount.appendChild(h('h2', null, '作品'));
      mount.appendChild(wall);
      return show().then(function () { if (/#works$/.test(location.hash)) wall.scrollIntoView(); });
    });
  }

  // Each variant is a request of its own; the run fails only when none arrived.
  function pictureRun(text, model, size, n, status) {
    var done = 0, firstError = null;
    var started = Date.now();
    status.textContent = '已完成 0/' + n + ' 张';
    var one = function (i) {
      return api('/v1/images/generations', { model: model, prompt: text, n: 1, size: size }).then(function (r) {
        var b64 = r && r.data && r.data[0] && r.data[0].b64_json;
        if (!b64) throw new Error('平台没有返回图片');
        return addWork({ id: workID(i), kind: 'image', prompt: text, model: model, size: size, created: started + i, blob: b64Blob(b64, 'image/png') }).then(function () {
          done += 1; status.textContent = '已完成 ' + done + '/' + n + ' 张';
        });
      }).catch(function (e) { if (!firstError) firstError = e; });
    };
    var all = [];
    for (var i = 0; i < n; i++) all.push(one(i));
    return Promise.all(all).then(function () { if (!done) throw firstError || new Error('平台没有返回图片'); });
  }

  function videoRun(text, model, seconds, frame, status) {
    var began = Date.now();
    var body = { model: model, prompt: text, seconds: String(seconds) };
    var ask = frame ? firstFrame(frame).then(function (jpeg) { body.image = jpeg; }) : Promise.resolve();
    status.textContent = '提交中…';
    return ask.then(function () { return api('/v1/videos', body); }).then(function poll(job) {
      var st = job && job.status;
      if (st === 'queued' || st === 'in_progress') {
        status.textContent = (st === 'queued' ? '排队中' : '生成中') + '… 已 ' + Math.round((Date.now() - began) / 1000) + ' 秒';
        return wait(3000).then(function () { return api('/v1/videos/' + encodeURIComponent(job.id)); }).then(poll);
      }
      if (st !== 'completed') {
        var err = job && job.error;
        throw new Error((err && (err.message || (typeof err === 'string' ? err : ''))) || '生成失败');
      }
      return fetch('/v1/videos/' + encodeURIComponent(job.id) + '/content', { headers: { 'X-Tamsel': '1' } }).then(function (r) {
        if (!r.ok) throw new Error('取回视频失败（' + r.status + '）');
        return r.blob();
      }).then(function (blob) {
        return addWork({ id: workID(), kind: 'video', prompt: text, model: model, size: '864x480', created: Date.now(), blob: blob });
      });
    });
  }

  function workCard(w, canVideo, redraw, again) {
    var url = URL.createObjectURL(w.blob);
    var media = w.kind === 'video' ? h('video', { src: url, controls: true, muted: true, loop: true }) : h('img', { src: url, alt: w.prompt });
    var name = (w.kind === 'video' ? 'video-' : 'image-') + w.created + (w.kind === 'video' ? '.mp4' : '.png');
    var del = h('button', null, '删除');
    del.addEventListener('click', function () {
      if (im.confirm !== w.id) { im.confirm = w.id; del.textContent = '确认删除'; return; }
      im.confirm = null;
      deleteWork(w.id).then(redraw);
    });
    return h('figure', { class: 'work', 'data-work': w.id, 'data-kind': w.kind }, media,
      h('figcaption', null, w.prompt),
      h('div', { class: 'row' },
        h('button', { onclick: function () { again(w); } }, '再来一次'),
        w.kind === 'image' && canVideo ? h('button', { onclick: function () { im.kind = 'video'; im.frame = w.blob; redraw(); } }, '变视频') : null,
        h('button', { onclick: function () { enlarge(w, url, name); } }, '放大'),
        h('button', { onclick: function () { download(w.blob, name); } }, '保存'),
        del));
  }

  function enlarge(w, url, name) {
    var back = h('div', { class: 'overlay', role: 'dialog', 'aria-modal': 'true', 'aria-label': '放大' });
    var from = document.activeElement;
    var onKey = function (e) { if (e.key === 'Escape') { e.preventDefault(); close(); } };
    var close = function () {
      document.removeEventListener('keydown', onKey, true);
      back.remove();
      if (from && from.isConnected && from.focus) from.focus();
    };
    var shut = h('button', { onclick: close }, '关闭');
    back.appendChild(h('div', { class: 'overlay-box' },
      w.kind === 'video' ? h('video', { src: url, controls: true }) : h('img', { src: url, alt: w.prompt }),
      h('div', { class: 'row' }, h('button', { onclick: function () { download(w.blob, name); } }, '保存'), shut)));
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(back);
    shut.focus();
  }

  // ---- Build ----
  var BUILD_SYSTEM = 'You build small web apps. Answer with one complete, self-contained single-file HTML5 app ' +
    '(inline styles and scripts, no outside CDN or links) inside one ```html code block, followed by one short ' +
    'sentence in Chinese on what you built or changed.';
  var TAGS = /<(!doctype|html|head|body|div|canvas|svg|script|style)\b/i;
  var build = { mode: 'app', idea: '', title: '', turns: [], html: '', full: false, cover: 0 };

  // The app's page from an answer: the first html (or htm, or unlabelled) code block, else
  // the whole answer, when it looks like markup; a fragment becomes a whole document.
  function htmlOf(answer) {
    var re = /```([\w-]*)[^\n]*\n([\s\S]*?)```/g, m, code = null;
    while ((m = re.exec(answer))) {
      var lang = m[1].toLowerCase();
      if (lang === 'html' || lang === 'htm' || lang === '') { code = m[2]; break; }
    }
    if (code === null) code = answer;
    if (!TAGS.test(code)) return '';
    if (!/<html[\s>]/i.test(code)) {
      code = '<!doctype html>\n<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"></head><body>\n' + code + '\n</body></html>';
    }
    return code;
  }
  function slugOf(title) {
    var s = String(title || '').toLowerCase().replace(/[^a-z0-9\u4e00-\u9fff]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 24).replace(/-+$/, '');
    return s || 'app-' + Date.now().toString(36);
  }
  var PALETTES = [['#0f172a', '#2563eb', '#f8fafc'], ['#1f2937', '#f59e0b', '#fffbeb'], ['#052e16', '#22c55e', '#f0fdf4'], ['#3b0764', '#e879f9', '#fdf4ff']];
  function coverSVG(title, n) {
    var p = PALETTES[n % PALETTES.length];
    var t = String(title || '').replace(/[<>&"]/g, '').slice(0, 26);
    return '<svg xmlns="http://www.w3.org/2000/svg" width="800" height="450" viewBox="0 0 800 450">' +
      '<rect width="800" height="450" fill="' + p[0] + '"/><circle cx="660" cy="110" r="150" fill="' + p[1] + '" opacity="0.55"/>' +
      '<text x="60" y="250" font-size="48" font-family="sans-serif" fill="' + p[2] + '">' + t + '</text>' +
      '<text x="60" y="390" font-size="22" font-family="sans-serif" fill="' + p[2] + '" opacity="0.7">Built with Tembra</text></svg>';
  }

  function drawBuild(mount) {
    if (!build.title) return drawBuildStart(mount);
    var chat = h('div', { class: 'build-chat', id: 'build-chat' });
    var previewBox = h('div', { class: 'build-preview' + (build.full ? ' full' : '') });
    var input = h('textarea', { rows: 2, placeholder: '继续告诉我怎么改…' });
    var send = h('button', { class: 'primary' }, '发送');
    var sheet = h('div', { class: 'card publish', hidden: true });
    var line = function (role, text) { chat.appendChild(h('p', { class: 'turn ' + role }, (role === 'user' ? '你：' : 'Tembra：') + text)); };
    var showPreview = function () {
      clear(previewBox);
      if (build.html) previewBox.appendChild(T.previewFrame(build.html, { class: 'build-frame', title: build.title }));
      else previewBox.appendChild(h('p', { class: 'muted' }, '预览会出现在这里。'));
    };
    build.turns.forEach(function (t) { line(t.role, t.shown); });
    var turn = function (text) {
      build.turns.push({ role: 'user', content: text, shown: text });
      line('user', text);
      send.disabled = true;
      var messages = [{ role: 'system', content: BUILD_SYSTEM }].concat(build.turns.map(function (t) { return { role: t.role, content: t.content }; }));
      api('/v1/chat/completions', { model: 'auto', messages: messages }).then(function (a) {
        var c = a && a.choices && a.choices[0] && a.choices[0].message ? String(a.choices[0].message.content || '') : '';
        var page = htmlOf(c);
        var shown;
        if (page) {
          build.html = page;
          shown = c.replace(/```[\s\S]*?```/g, '').trim() || '已生成预览，可以直接在右侧试玩，或继续告诉我怎么改。';
          showPreview();
        } else {
          shown = c.trim() ? c.trim() + '\n没有收到页面代码，请再描述一次。' : '没有收到页面代码，请再描述一次。';
        }
        build.turns.push({ role: 'assistant', content: c, shown: shown });
        line('assistant', shown);
      }, function (e) {
        build.turns.pop();
        chat.appendChild(T.errLine(e.message));
      }).then(function () { send.disabled = false; });
    };
    send.addEventListener('click', function () { var t = input.value.trim(); if (!t) return; input.value = ''; turn(t); });
    input.addEventListener('keydown', function (e) { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send.click(); } });
    var full = h('button', { onclick: function () { build.full = !build.full; previewBox.classList.toggle('full', build.full); full.textContent = build.full ? '退出全屏' : '全屏'; } }, build.full ? '退出全屏' : '全屏');
    var publish = h('button', { onclick: function () { sheet.hidden = !sheet.hidden; if (!sheet.hidden) drawSheet(sheet); } }, '发布');
    mount.appendChild(h('div', { class: 'row' }, h('h1', null, build.title), full, publish,
      h('button', { onclick: function () { build = { mode: 'app', idea: '', title: '', turns: [], html: '', full: false, cover: 0 }; clear(mount); drawBuild(mount); } }, '重新开始')));
    mount.appendChild(sheet);
    mount.appendChild(h('div', { class: 'build' }, h('div', { class: 'build-side' }, chat, h('div', { class: 'row' }, input, send)), previewBox));
    showPreview();
    if (!build.turns.length) turn(build.idea);
  }

  function drawSheet(sheet) {
    clear(sheet);
    var slug = h('input', { value: slugOf(build.title), 'aria-label': '网址' });
    var note = h('p', { class: 'muted publish-note' });
    var cover = h('img', { class: 'cover', alt: '封面' });
    var paint = function () { cover.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(coverSVG(build.title, build.cover)); };
    paint();
    var scope = h('select', { 'aria-label': '谁能看' }, ['仅自己', '有链接的人', '所有人'].map(function (s) { return h('option', null, s); }));
    append(sheet, [h('h2', null, '发布'), h('label', { class: 'row' }, '网址 ', slug), h('label', { class: 'row' }, '谁能看 ', scope),
      cover, h('div', { class: 'row' },
        h('button', { onclick: function () { build.cover += 1; paint(); } }, '重新生成封面'),
        h('button', { onclick: function () { download(new Blob([build.html], { type: 'text/html' }), (slug.value.trim() || slugOf(build.title)) + '.html'); } }, '下载独立 HTML'),
        h('button', { onclick: function () {
          var done = function () { note.textContent = '已复制预览网址（托管发布即将开放，当前可先导出 HTML 或交给蜂巢发布）。'; };
          var addr = location.origin + '/#/build/' + (slug.value.trim() || slugOf(build.title));
          (navigator.clipboard ? navigator.clipboard.writeText(addr) : Promise.resolve()).then(done, done);
        } }, '复制网址')), note]);
  }
  function append(el, kids) { kids.forEach(function (k) { if (k) el.appendChild(k); }); }

  function drawBuildStart(mount) {
    var idea = h('textarea', { rows: 4, placeholder: build.mode === 'app' ? '想做什么小应用？例如：一个番茄钟，带统计' : '想造什么智能体？例如：每天帮我整理行业新闻' });
    idea.value = build.idea;
    var pill = function (mode, text) {
      return h('button', { class: 'pill-choice' + (build.mode === mode ? ' on' : ''), onclick: function () { build.mode = mode; build.idea = idea.value; clear(mount); drawBuild(mount); } }, text);
    };
    var start = h('button', { class: 'primary' }, '开始');
    start.addEventListener('click', function () {
      var text = idea.value.trim();
      if (!text) return;
      if (build.mode === 'agent') { window.open('/console/hive?new=1&idea=' + encodeURIComponent(text), '_blank'); return; }
      build.idea = text; build.title = text.slice(0, 20); build.turns = []; build.html = '';
      clear(mount); drawBuild(mount);
    });
    mount.appendChild(h('h1', null, '搭建'));
    mount.appendChild(h('div', { class: 'card' }, h('div', { class: 'row' }, pill('app', '做小应用'), pill('agent', '造智能体')), idea, h('div', { class: 'row' }, start)));
  }

  T.view('imagine', drawImagine);
  T.view('build', function (mount) { drawBuild(mount); });
  // For the tests of the page: how an answer becomes the app's page and its address.
  window.TembraStudio = { htmlOf: htmlOf, slugOf: slugOf, coverSVG: coverSVG };
})();
