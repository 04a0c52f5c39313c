// The start guide ("#/start"): what this computer has, the local model that fits it, and
// the three ways to begin.
(function () {
  'use strict';
  var T = window.Tembra;
  var h = T.h;

  function recommend(gpus) {
    var most = 0;
    (gpus || []).forEach(function (g) { most = Math.max(most, Number(g.vram_gib) || 0); });
    if (most >= 24) return { model: 'qwen3:32b', most: most };
    if (most >= 12) return { model: 'qwen3:14b', most: most };
    if (most >= 8) return { model: 'qwen3:8b', most: most };
    return { model: 'qwen3:4b', most: most };
  }

  T.view('start', function (mount) {
    var state = T.state() || {};
    var gpus = state.gpus || [];
    var rec = recommend(gpus);
    var hardware = gpus.length
      ? gpus.map(function (g) { return g.name + (g.vram_gib ? '（' + g.vram_gib + ' GB）' : ''); }).join('、')
      : 'CPU / 集显模式（全网分布式 GPU 已就绪）';
    var msg = h('p', { class: 'error-line' });
    var done = h('div', { class: 'local-done' });
    var localBtn = h('button', { class: 'primary' }, '一键开启本地接口 & 接管 Ollama 11434');
    // What was switched on stays in the card: the address and token are what another
    // program needs, and a port that could not be taken needs its reason.
    localBtn.addEventListener('click', function () {
      msg.textContent = '';
      T.clear(done);
      T.api('/api/localapi', { on: true }).then(function (r) {
        var token = r.token || '';
        var port = h('p', { class: 'ollama-port muted' }, '正在接管 Ollama 的 11434 端口…');
        [h('p', null, '本机接口：', h('code', { class: 'local-base' }, r.base)),
          h('p', null, '令牌：', h('code', { class: 'local-token' }, token), T.copyButton(function () { return token; })),
          port, h('a', { href: '#/local' }, '去本机模型 →')].forEach(function (el) { done.appendChild(el); });
        return T.api('/api/ollama', { on: true }).then(function (o) {
          port.className = 'ollama-port ' + (o.open ? 'ok' : 'error-line');
          port.textContent = o.open ? '11434 端口已接管：用 Ollama 的软件不用改设置。' : '11434 端口没有接管：' + (o.blocked || '没有打开');
        }, function (e) {
          port.className = 'ollama-port error-line';
          port.textContent = '11434 端口没有接管：' + e.message;
        });
      }, function (e) { msg.textContent = '开启失败：' + e.message; });
    });
    var cmds = ['tembra connect claude --apply', 'tembra connect continue --apply', 'tembra connect ollama --apply', 'tembra run ' + rec.model];
    mount.appendChild(h('div', null,
      h('h1', null, '开始使用'),
      h('p', { class: 'hardware' }, '这台电脑：' + hardware),
      h('p', { class: 'recommend' }, '推荐的本机模型：', h('strong', null, rec.model),
        rec.most > 0 ? null : h('span', { class: 'muted' }, '　更大的模型会自动交给网络上的 GPU 来跑。')),
      h('div', { class: 'cards' },
        h('div', { class: 'card' }, h('h2', null, '马上提问'), h('p', { class: 'muted' }, '用全网分布式的模型聊天，不用等下载。'), h('a', { href: '/chat/' }, '开始聊天 →')),
        h('div', { class: 'card' }, h('h2', null, '本机隐私'), h('p', { class: 'muted' }, '让别的软件通过本机接口用模型，数据不出这台电脑。'), localBtn, msg, done),
        h('div', { class: 'card' }, h('h2', null, '用空闲显卡赚积分'), h('p', { class: 'muted' }, '电脑空闲时把显卡借给网络。'), h('a', { href: '#/share' }, '去共享 →'))),
      h('div', { class: 'card' }, h('h2', null, '命令行'), h('pre', null, cmds.join('\n')))));
  });
})();
