// What both console pages build their views with: an element from a tag, attributes
// ("on…" handlers, "text", booleans) and children; emptying one; and a text given in both
// languages, in Chinese.
//
//   var D = window.HiveDom;
//   view.appendChild(D.h('p', { class: 'muted', text: D.zh(agent.summary) }));
(function () {
  'use strict';

  function h(tag, attrs, kids) {
    var el = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === null || v === undefined || v === false) return;
      if (k.slice(0, 2) === 'on') el.addEventListener(k.slice(2), v);
      else if (k === 'text') el.textContent = v;
      else el.setAttribute(k, v === true ? '' : v);
    });
    [].concat(kids === undefined ? [] : kids).forEach(function (c) {
      if (c === null || c === undefined || c === false) return;
      el.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return el;
  }
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
  function zh(t) { return t && typeof t === 'object' ? (t.zh || t.en || '') : (t || ''); }

  window.HiveDom = Object.freeze({ h: h, clear: clear, zh: zh });
})();
