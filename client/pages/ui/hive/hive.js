// The hive assistant: a task that the person describes (or hands to an agent of the store)
// runs on a network host in an isolated cell. The page seals the task here: its bundle
// under the task's own master key, that key to each host that may take it, and asks for
// progress and results sealed to a reply key that only this browser holds (vault.js).
// Beside the task it shows the platform's briefings and approvals and the bot teams.
//
// Addresses: "?new=1&idea=…" (or "?text=…") a new task with its text filled in,
// "?agent=ID" an agent's page, "?task=ID" a task's progress and result.
(function () {
  'use strict';
  var C = window.HiveCrypto, V = window.HiveVault, L = window.HiveLibrary;
  var h = window.HiveDom.h, clear = window.HiveDom.clear, zh = window.HiveDom.zh;
  var q = new URLSearchParams(location.search);
  var view = document.getElementById('view');

  // The page's calls, as the main page makes them: JSON both ways, failures in words.
  function api(path, body, method) {
    var init = { method: method || (body === undefined ? 'GET' : 'POST'), headers: {} };
    if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
    return fetch(path, init).catch(function () {
      throw new Error('连不上，请检查网络后重试。');
    }).then(function (r) {
      return r.text().then(function (t) {
        var v = null;
        try { v = t ? JSON.parse(t) : null; } catch (e) { v = null; }
        if (r.ok) return v;
        var msg = (v && v.error && (v.error.message || v.error)) || t.trim() || ('请求没有成功（状态码 ' + r.status + '）');
        if (typeof msg !== 'string') msg = JSON.stringify(msg);
        var said = { 401: '密钥无效或已停用，请重新登录', 429: '请求太频繁，稍等一会儿再试', 502: '平台暂时连不上，稍后重试', 503: '平台暂时连不上，稍后重试', 504: '平台暂时连不上，稍后重试' }[r.status];
        var err = new Error(said ? said + '（' + r.status + '：' + msg + '）' : msg);
        err.status = r.status;
        throw err;
      });
    });
  }

  var STATES = {
    queued: '排队中', running: '进行中', blocked: '等你决定', sleeping: '休眠中', waiting: '等待中',
    done: '已完成', failed: '失败', cancelled: '已取消',
  };
  var ENDED = { done: true, failed: true, cancelled: true };
  function badge(state) { return h('span', { class: 'badge ' + (state || ''), text: STATES[state] || state || '—' }); }

  // ---- making a task ----

  function fileEntry(file) {
    return file.arrayBuffer().then(function (buf) {
      return { name: file.name.replace(/[\\/]+/g, '_').replace(/^\.+/, '_'), data: C.b64(new Uint8Array(buf)) };
    });
  }

  // Seals and submits one task; resolves to its ID once the dispatcher has it.
  function startTask(text, agent, files) {
    agent = agent || {};
    var tier = agent.tier || 'trusted';
    var id = C.hex(C.random(12));
    var master = C.random(32);
    var reply, keys = {};
    return C.newReplyKey().then(function (r) {
      reply = r;
      return api('/hive/v1/hosts?tier=' + encodeURIComponent(tier));
    }).then(function (answer) {
      var hosts = (answer && answer.hosts) || [];
      if (!hosts.length) throw new Error('现在没有能接这个任务的主机，稍后再试。');
      var taskKey = C.utf8(JSON.stringify({ master: C.hex(master), model_key: '' }));
      return Promise.all(hosts.map(function (host) {
        return C.seal(host.public, taskKey, C.sealAAD(id, 'key')).then(function (env) { keys[host.id] = C.b64(env); });
      }));
    }).then(function () {
      return Promise.all((files || []).map(fileEntry));
    }).then(function (inputs) {
      var manifest = {
        name: 'hive-' + id, model: agent.model || 'chat-strong', system: agent.prompt || '', task: text,
        max_steps: agent.max_steps || 20,
      };
      if (agent.max_tokens) manifest.max_tokens = agent.max_tokens;
      if (agent.tools && agent.tools.length) manifest.tools = agent.tools;
      var bundle = { manifest: manifest };
      if (inputs.length) bundle.files = inputs;
      return C.keyring(master, 'hive-' + id).then(function (ring) { return ring.seal('bundle', C.utf8(JSON.stringify(bundle))); });
    }).then(function (sealed) {
      // Kept before it is sent, so that a task the dispatcher holds always has its keys here.
      V.put({ id: id, title: text.slice(0, 60), agent: agent.id || '', created: Date.now(), master: C.hex(master), reply: reply });
      var submit = { id: id, bundle: C.b64(sealed), keys: keys, reply: reply.public, tier: tier };
      if (agent.id) submit.agent = agent.id;
      return api('/hive/v1/tasks', submit).catch(function (e) { V.remove(id); throw e; });
    }).then(function () { return id; });
  }

  // The text box, the files an agent takes, the estimate and the start.
  function composer(agent, text) {
    var box = h('textarea', { id: 'task', rows: 4, placeholder: agent && agent.examples && agent.examples.length ? '例如：' + zh(agent.examples[0]) : '描述你想让智能体做的事，例如：把这份 PDF 的要点整理成一页摘要' });
    box.value = text || '';
    var files = agent && agent.accept ? h('input', { type: 'file', multiple: true, accept: agent.accept, id: 'task-files' }) : null;
    var estimateOut = h('p', { id: 'estimate-out', class: 'muted' });
    var startOut = h('p', { id: 'start-out', 'aria-live': 'polite' });
    var estimate = h('button', { id: 'estimate-go', type: 'button', onclick: function () {
      estimateOut.textContent = '估算中…';
      var body = { task: box.value };
      if (agent && agent.id) body.from_market = agent.id;
      api('/api/hive/estimate', body).then(function (v) {
        estimateOut.textContent = '最多 ' + v.max_credits + ' 积分（' + v.max_tokens + ' tokens）';
      }, function (e) { estimateOut.textContent = e.message || '估算失败'; });
    } }, '估算');
    var start = h('button', { id: 'start-go', class: 'primary', type: 'button', onclick: function () {
      var t = box.value.trim();
      if (!t) { startOut.textContent = '先写下要做的事。'; startOut.className = 'bad'; return; }
      var chosen = files ? Array.prototype.slice.call(files.files) : [];
      if (agent && agent.needs_files && !chosen.length) { startOut.textContent = '这个智能体需要你先选文件。'; startOut.className = 'bad'; return; }
      start.disabled = true;
      startOut.className = 'muted';
      startOut.textContent = '正在加密任务并交给主机…';
      startTask(t, agent, chosen).then(function (id) {
        location.assign('/console/hive?task=' + encodeURIComponent(id));
      }, function (e) {
        start.disabled = false;
        startOut.className = 'bad';
        startOut.textContent = '没能开始：' + e.message;
      });
    } }, '开始');
    var examples = agent && agent.examples && agent.examples.length ? h('div', { class: 'examples' }, agent.examples.map(function (ex) {
      return h('button', { type: 'button', onclick: function () { box.value = zh(ex); box.focus(); } }, zh(ex));
    })) : null;
    return h('div', { class: 'card composer' }, [
      box, examples,
      files ? h('label', { class: 'field' }, [h('span', { class: 'muted', text: '文件（' + agent.accept + '）' }), files]) : null,
      h('div', { class: 'row end' }, [estimate, start]),
      estimateOut, startOut,
    ]);
  }

  function myTasks() {
    var list = V.list();
    var box = h('div', { class: 'card my-tasks' }, h('h2', { text: '我的任务' }));
    if (!list.length) { box.appendChild(h('p', { class: 'empty', text: '还没有任务。写下一件事，点“开始”。' })); return box; }
    list.slice(0, 12).forEach(function (t) {
      var state = h('span', { class: 'badge', text: '…' });
      box.appendChild(h('a', { href: '/console/hive?task=' + encodeURIComponent(t.id) }, [h('span', { text: t.title || t.id }), state]));
      api('/hive/v1/tasks/' + encodeURIComponent(t.id)).then(function (rec) {
        state.replaceWith(badge(rec && rec.state));
      }, function () { state.textContent = '—'; });
    });
    return box;
  }

  function drawHome() {
    clear(view);
    var text = q.get('idea') || q.get('text') || '';
    view.appendChild(h('h1', { text: '让智能体替你做事' }));
    view.appendChild(h('p', { class: 'lead', text: '描述要做的事，它会在网络上一台隔离的电脑里完成。任务和结果在这个浏览器里加密，只有你能打开。' }));
    var status = h('p', { class: 'muted', id: 'hive-status' });
    view.appendChild(composer(null, text));
    view.appendChild(status);
    view.appendChild(myTasks());
    Promise.all([api('/hive/v1/status'), api('/hive/v1/quota')]).then(function (r) {
      var st = r[0] || {}, quota = r[1] || {};
      status.textContent = '网络上 ' + (st.free || 0) + ' 台主机空闲，' + (st.running || 0) + ' 个任务在做' +
        (quota.limit ? '；今天已用 ' + (quota.tasks_today || 0) + ' / ' + quota.limit + ' 个任务' : '') + '。';
    }, function () { status.textContent = ''; });
    if (q.get('new') === '1') document.getElementById('task').focus();
  }

  // ---- an agent's page ----

  function drawAgent(id) {
    clear(view);
    view.appendChild(h('p', { class: 'empty', text: '正在读取智能体…' }));
    Promise.all([
      api('/v1/agents/' + encodeURIComponent(id)),
      api('/hive/v1/agents/stats').catch(function () { return null; }),
      api('/v1/agents').catch(function () { return null; }),
    ]).then(function (r) {
      var a = r[0], stats = r[1] && r[1].agents && r[1].agents[id];
      var names = {};
      ((r[2] && r[2].agents) || []).forEach(function (x) { names[x.id] = zh(x.name); });
      var ui = a.app_ui || {};
      clear(view);
      var head = h('div', { class: 'agent-head' }, [
        h('div', { class: 'icon', text: ui.icon || '⬡' }),
        h('div', null, [
          h('h1', { id: 'agent-name', text: zh(a.name) }),
          h('p', { class: 'tagline', text: zh(ui.tagline) || zh(a.summary) }),
          h('div', { class: 'row' }, [
            stats ? h('span', { class: 'tag', text: '已运行 ' + stats.tasks + ' 次' }) : null,
            a.publisher ? h('span', { class: 'tag', text: a.publisher }) : null,
            a.accept ? h('span', { class: 'tag', text: a.accept }) : null,
          ]),
        ]),
      ]);
      if (ui.accent) head.querySelector('.icon').style.background = ui.accent + '22';
      view.appendChild(h('div', { class: 'card' }, [
        head,
        zh(ui.tagline) && zh(ui.tagline) !== zh(a.summary) ? h('p', { text: zh(a.summary) }) : null,
        h('div', { class: 'give-get' }, [
          h('div', null, [h('b', { text: '你给' }), zh(a.give)]),
          h('div', null, [h('b', { text: '你得到' }), zh(a.get)]),
        ]),
      ]));
      view.appendChild(composer(a, q.get('text') || ''));
      if (a.next && a.next.length) {
        view.appendChild(h('p', { class: 'muted next' }, ['做完以后可以接着用：'].concat(a.next.map(function (n) {
          return h('a', { href: '/console/hive?agent=' + encodeURIComponent(n), class: 'tag' }, names[n] || n);
        }))));
      }
    }, function (e) {
      clear(view);
      view.appendChild(h('p', { class: 'notice bad', text: e.status === 404 ? '商店里没有这个智能体：' + id : '读不到这个智能体：' + e.message }));
      view.appendChild(h('a', { href: '/console/agents', text: '回到智能体商店' }));
    });
  }

  // ---- a task's progress and result ----

  function openField(t, rec, field, purpose) {
    if (!t || !rec || !rec[field]) return Promise.resolve(null);
    return C.open(t.reply, C.unb64(rec[field]), C.sealAAD(t.id, purpose)).then(function (b) { return JSON.parse(C.text(b)); });
  }

  function previewFile(box, name, html) {
    var frame = h('iframe', { class: 'preview-frame', src: '/console/preview.html', title: name });
    var onMessage = function (e) {
      if (e.source !== frame.contentWindow || e.data !== 'preview-ready') return;
      window.removeEventListener('message', onMessage);
      frame.contentWindow.postMessage(html, '*');
    };
    window.addEventListener('message', onMessage);
    var keep = h('button', { type: 'button', onclick: function () {
      keep.disabled = true;
      L.keepAsSpace(name.split('/').pop().replace(/\.html?$/i, ''), html).then(function () { keep.textContent = '已存为 AI 空间'; }, function (e) {
        keep.disabled = false;
        keep.textContent = '存为 AI 空间（失败：' + e.message + '）';
      });
    } }, '存为 AI 空间');
    box.appendChild(h('div', null, [frame, h('div', { class: 'row' }, keep)]));
  }

  function drawResult(box, result) {
    clear(box);
    box.appendChild(h('h2', { text: result.state === 'done' ? '结果' : '没有完成' }));
    if (result.text) box.appendChild(h('div', { class: 'result-text', id: 'result-text', text: result.text }));
    if (result.error) box.appendChild(h('p', { class: 'bad', text: result.error }));
    var files = result.files || [];
    if (!files.length) return;
    var list = h('ul', { class: 'files' });
    files.forEach(function (f) {
      var bytes = C.unb64(f.data || '');
      var actions = h('div', { class: 'row' }, h('button', { type: 'button', onclick: function () { L.download(f.name, bytes); } }, '下载'));
      if (/\.html?$/i.test(f.name)) {
        actions.appendChild(h('button', { type: 'button', onclick: function (e) { e.target.disabled = true; previewFile(box, f.name, C.text(bytes)); } }, '预览'));
      }
      list.appendChild(h('li', null, [h('span', { text: f.name + '（' + Math.max(1, Math.round(bytes.length / 1024)) + ' KB）' }), actions]));
    });
    box.appendChild(list);
  }

  function drawTask(id) {
    clear(view);
    var t = V.get(id);
    var state = badge('queued');
    var cancel = h('button', { type: 'button', id: 'task-cancel', onclick: function () {
      cancel.disabled = true;
      api('/hive/v1/tasks/' + encodeURIComponent(id) + '/cancel', {}).then(poll, function (e) { cancel.disabled = false; note.textContent = e.message; });
    } }, '取消任务');
    var progress = h('div', { class: 'progress', id: 'task-progress' });
    var note = h('p', { class: 'muted', id: 'task-note' });
    var decide = h('div', { class: 'decide', id: 'task-decide', hidden: true });
    var resultBox = h('div', { id: 'task-result' });
    view.appendChild(h('div', { class: 'card' }, [
      h('div', { class: 'task-head' }, [h('h1', { id: 'task-title', text: (t && t.title) || '任务 ' + id }), state]),
      t && t.agent ? h('p', null, h('a', { href: '/console/hive?agent=' + encodeURIComponent(t.agent), text: '智能体：' + t.agent })) : null,
      progress, note, decide, h('div', { class: 'row' }, cancel),
    ]));
    view.appendChild(h('div', { class: 'card', hidden: true }, resultBox));
    if (!t) view.appendChild(h('p', { class: 'notice', text: '这个任务的钥匙不在这个浏览器里：只能看到它的状态，看不到内容和结果。' }));
    view.appendChild(h('p', null, h('a', { href: '/console/hive', text: '＋ 新任务' })));

    // A step the host would not take on its own: the person reruns or skips it.
    function drawDecision(p) {
      clear(decide);
      decide.hidden = !p;
      if (!p) return;
      var choose = function (decision) {
        return function () {
          decide.querySelectorAll('button').forEach(function (b) { b.disabled = true; });
          api('/hive/v1/tasks/' + encodeURIComponent(id) + '/decision', { decision: decision }).then(poll, function (e) {
            note.textContent = '没能交给主机：' + e.message;
            decide.querySelectorAll('button').forEach(function (b) { b.disabled = false; });
          });
        };
      };
      var kinds = [['rerun', '重做这一步'], ['skip', '跳过这一步']];
      decide.appendChild(h('p', { text: '这一步需要你决定' + (p.recommended ? '（主机建议：' + (p.recommended === 'skip' ? '跳过' : '重做') + '）' : '') + '。' }));
      decide.appendChild(h('div', { class: 'row' }, kinds.map(function (k) {
        return h('button', { type: 'button', class: p.recommended === k[0] ? 'primary' : null, 'data-decision': k[0], onclick: choose(k[0]) }, k[1]);
      })));
    }

    var timer = null, notified = false;
    function poll() {
      clearTimeout(timer);
      return api('/hive/v1/tasks/' + encodeURIComponent(id)).then(function (rec) {
        state.replaceWith(state = badge(rec.state));
        return Promise.all([openField(t, rec, 'status', 'status'), openField(t, rec, 'result', 'result')]).then(function (opened) {
          var p = opened[0], result = opened[1];
          clear(progress);
          if (p) {
            progress.appendChild(h('span', null, ['步数 ', h('b', { text: String(p.steps || 0) })]));
            progress.appendChild(h('span', null, ['tokens ', h('b', { text: String(p.tokens || 0) })]));
          }
          note.textContent = (p && (p.note || p.reason)) || (rec.state === 'queued' ? '等一台主机接手…' : '');
          drawDecision(rec.state === 'blocked' ? p || {} : null);
          if (result) {
            resultBox.parentNode.hidden = false;
            drawResult(resultBox, result);
          }
          var ended = ENDED[rec.state] || rec.expired;
          cancel.hidden = !!ended;
          if (ended && !notified && rec.state === 'done' && window.Notification && Notification.permission === 'granted') {
            notified = true;
            try { new Notification('任务完成', { body: (t && t.title) || id }); } catch (e) { /* no notifications here */ }
          }
          if (!ended) timer = setTimeout(poll, 1500);
        });
      }).catch(function (e) {
        note.textContent = e.status === 404 ? '平台上没有这个任务。' : '读不到任务：' + e.message;
        if (e.status !== 404) timer = setTimeout(poll, 5000);
      });
    }
    poll();
  }

  // ---- briefings, approvals and bot teams ----

  function loadInbox() {
    var box = document.getElementById('inbox-list');
    var none = function () { return { briefings: [], approvals: [] }; };
    Promise.all([api('/api/hive/briefings').catch(none), api('/api/hive/approvals').catch(none)]).then(function (r) {
      var briefings = (r[0] && (r[0].briefings || r[0].items)) || [], approvals = (r[1] && r[1].approvals) || [];
      clear(box);
      if (!briefings.length && !approvals.length) { box.appendChild(h('p', { class: 'empty', text: '暂无未读云端简报或待审批操作。' })); return; }
      approvals.forEach(function (a) {
        var resolve = function (approved) {
          return function () {
            api('/api/hive/approvals/' + encodeURIComponent(a.id) + '/resolve', { approved: approved, note: approved ? 'owner approved' : 'owner rejected' }).then(loadInbox, function (e) { window.alert(e.message); });
          };
        };
        box.appendChild(h('div', { class: 'inbox-item approval' }, [
          h('b', { text: '⚠ 待审批敏感操作 · ' + (a.tool || '') }),
          h('p', { text: (a.summary || a.target || '') + (a.cost ? ' (预计 ' + a.cost + ' 积分)' : '') }),
          h('div', { class: 'row' }, [h('button', { class: 'primary', type: 'button', onclick: resolve(true) }, '同意'), h('button', { type: 'button', onclick: resolve(false) }, '拒绝')]),
        ]));
      });
      briefings.forEach(function (b) {
        box.appendChild(h('div', { class: 'inbox-item briefing' }, [
          h('b', { text: '✦ ' + (b.title || '') }),
          h('p', { text: b.summary || '' }),
          h('button', { type: 'button', onclick: function () {
            api('/api/hive/briefings/' + encodeURIComponent(b.id) + '/read', {}).then(loadInbox, function (e) { window.alert(e.message); });
          } }, '已读'),
        ]));
      });
    });
  }

  function loadTeams() {
    var box = document.getElementById('team-list');
    api('/api/hive/team-templates').then(function (v) {
      clear(box);
      (v.templates || []).forEach(function (t) {
        box.appendChild(h('div', { class: 'team' }, [
          h('b', { text: t.name }),
          t.always_on ? h('span', { class: 'tag', text: '常驻' }) : null,
          h('p', { class: 'muted', text: t.summary }),
          h('ol', null, (t.steps || []).map(function (s) {
            return h('li', null, [s.role + '：' + s.description, s.requires_approval ? h('span', { class: 'tag', text: '需审批' }) : null]);
          })),
          h('a', { href: '/#/bots?new=1&name=' + encodeURIComponent(t.name) + '&task=' + encodeURIComponent(t.summary) }, '在 Bot 视图里组建'),
        ]));
      });
    }, function (e) { clear(box); box.appendChild(h('p', { class: 'empty', text: '读不到团队模板：' + e.message })); });
  }

  if (q.get('task')) drawTask(q.get('task'));
  else if (q.get('agent')) drawAgent(q.get('agent'));
  else drawHome();
  loadInbox();
  loadTeams();
})();
