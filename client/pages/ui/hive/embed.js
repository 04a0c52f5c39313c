// The client's own script, placed before the console pages' scripts. The pages were
// written for a browser that holds the account key; in the client the key stays in the
// core, which adds it when it forwards the pages' "/hive/v1/" calls. This script makes the
// pages believe they hold a key, lets their calls pass the local server's guard, hands
// their notifications to the desktop in desktop mode, and points their header links at
// the client's own pages.
(function () {
  'use strict';
  var desktop = /[?&]notify=app(&|$)/.test((document.currentScript && document.currentScript.src) || '');

  // The key names the pages look for: the first reads as a placeholder, the others as
  // nothing, and nothing the pages write under them is kept.
  var keyNames = { 'duvra-trial-key': 'in-client', 'tembra-trial-key': null, 'duvra-chat-key': null };
  var own = Object.prototype.hasOwnProperty;
  var proto = Storage.prototype;
  var getItem = proto.getItem, setItem = proto.setItem, removeItem = proto.removeItem;
  var isKey = function (store, name) { return store === window.localStorage && own.call(keyNames, String(name)); };
  proto.getItem = function (name) { return isKey(this, name) ? keyNames[String(name)] : getItem.call(this, name); };
  proto.setItem = function (name, value) { if (!isKey(this, name)) setItem.call(this, name, value); };
  proto.removeItem = function (name) { if (!isKey(this, name)) removeItem.call(this, name); };

  // Every call carries the header the guard asks for on calls that change state.
  var fetch0 = window.fetch;
  window.fetch = function (input, init) {
    var opts = Object.assign({}, init || {});
    var headers = new Headers(opts.headers || (input instanceof Request ? input.headers : undefined));
    headers.set('X-Tamsel', '1');
    opts.headers = headers;
    return fetch0.call(this, input, opts);
  };

  if (desktop) {
    var DesktopNotification = function (title, options) {
      var body = (options && options.body) || '';
      this.title = String(title);
      this.body = String(body);
      fetch0.call(window, '/api/notify', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tamsel': '1' },
        body: JSON.stringify({ title: this.title, body: this.body }),
      }).catch(function () {});
    };
    DesktopNotification.prototype.close = function () {};
    DesktopNotification.prototype.addEventListener = function () {};
    Object.defineProperty(DesktopNotification, 'permission', { get: function () { return 'granted'; } });
    DesktopNotification.requestPermission = function (done) {
      if (typeof done === 'function') done('granted');
      return Promise.resolve('granted');
    };
    window.Notification = DesktopNotification;
  }

  document.documentElement.classList.add('in-client');

  var relink = function () {
    document.querySelectorAll('a[href="/console/try"]').forEach(function (a) {
      a.setAttribute('href', '/chat/');
      a.textContent = '聊天';
    });
    document.querySelectorAll('a[href="/console/"]').forEach(function (a) { a.setAttribute('href', '/#/account'); });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', relink);
  else relink();
})();
