// The tasks this browser started, with the keys that open them: each task's master key and
// the private half of the key its progress and results are sealed to. They are kept in the
// browser's local storage only; whoever clears it can no longer read those tasks' results.
//
//   HiveVault.put({id, title, agent, created, master, reply: {public, jwk}});
//   HiveVault.list();  // newest first
(function () {
  'use strict';
  var NAME = 'hive-vault-v1';
  var MAX = 200;

  function read() {
    try {
      var v = JSON.parse(localStorage.getItem(NAME) || '[]');
      return Array.isArray(v) ? v.filter(function (t) { return t && typeof t.id === 'string'; }) : [];
    } catch (e) {
      return [];
    }
  }
  function write(list) { localStorage.setItem(NAME, JSON.stringify(list.slice(0, MAX))); }

  window.HiveVault = Object.freeze({
    list: function () { return read().sort(function (a, b) { return (b.created || 0) - (a.created || 0); }); },
    get: function (id) { return read().filter(function (t) { return t.id === id; })[0] || null; },
    put: function (task) { write([task].concat(read().filter(function (t) { return t.id !== task.id; }))); },
    update: function (id, fields) {
      write(read().map(function (t) { return t.id === id ? Object.assign({}, t, fields) : t; }));
    },
    remove: function (id) { write(read().filter(function (t) { return t.id !== id; })); },
  });
})();
