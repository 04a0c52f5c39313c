// The check of the public transparency log that lists the trusted software images, verifier
// keys, mint keys and relays: a signed, witnessed checkpoint, the RFC 6962 tree hash of its
// entries, the browser's memory of the log's earlier size and root, and the replay of the
// entries into the state the page trusts.
//
//   const state = await DuvraTLog.check({url, origin, logName, logKey, witnesses, witnessMin});
(function (root) {
  'use strict';

  // The first line of every signed checkpoint text; the log signs the same.
  var CHECKPOINT_HEADER = 'tembra-tlog-checkpoint/v1';
  // The domain label of a mint key set's hash; the mint and the log hash the same.
  var KEYSET_LABEL = 'tembra-mint-keyset/v1';
  var PAGE = 2000, REUSE = 300000;
  var subtle = root.crypto.subtle, enc = new TextEncoder();

  function concat() {
    var parts = Array.prototype.map.call(arguments, function (p) { return typeof p === 'string' ? enc.encode(p) : new Uint8Array(p); });
    var out = new Uint8Array(parts.reduce(function (a, p) { return a + p.length; }, 0)), at = 0;
    parts.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  }
  function u32(n) { return new Uint8Array([(n >>> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255]); }
  function unb64(t) { var s = atob(String(t)), b = new Uint8Array(s.length); for (var i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); return b; }
  function hexOf(b) { return Array.prototype.map.call(new Uint8Array(b), function (x) { return ('0' + x.toString(16)).slice(-2); }).join(''); }
  function unhex(t) { var b = new Uint8Array(t.length / 2); for (var i = 0; i < b.length; i++) b[i] = parseInt(t.substr(i * 2, 2), 16); return b; }
  function sha(b) { return subtle.digest('SHA-256', b).then(function (d) { return new Uint8Array(d); }); }

  // RFC 6962 Merkle tree hash of the entries (each a byte array or text), in hex.
  function rootOf(entries) {
    var leaves = entries.map(function (e) { return typeof e === 'string' ? unb64(e) : new Uint8Array(e); });
    function mth(list) {
      if (list.length === 0) return sha(new Uint8Array(0));
      if (list.length === 1) return sha(concat(new Uint8Array([0]), list[0]));
      var k = 1; while (k * 2 < list.length) k *= 2;
      return Promise.all([mth(list.slice(0, k)), mth(list.slice(k))]).then(function (x) { return sha(concat(new Uint8Array([1]), x[0], x[1])); });
    }
    return mth(leaves).then(hexOf);
  }
  function verifyEd(hexKey, sigB64, msg) {
    return subtle.importKey('raw', unhex(hexKey), { name: 'Ed25519' }, false, ['verify'])
      .then(function (k) { return subtle.verify({ name: 'Ed25519' }, k, unb64(sigB64), msg); })
      .catch(function () { return false; });
  }
  function verifyCheckpoint(signed, trust) {
    var c = signed && signed.checkpoint;
    if (!c || c.origin !== trust.origin) return Promise.reject(new Error('the checkpoint is for another log'));
    var text = enc.encode(CHECKPOINT_HEADER + '\n' + c.origin + '\n' + c.size + '\n' + c.root + '\n' + c.time + '\n');
    var sigs = signed.sigs || [];
    var own = sigs.filter(function (s) { return s.name === trust.logName; });
    return Promise.all(own.map(function (s) { return verifyEd(trust.logKey, s.sig, text); })).then(function (oks) {
      if (!oks.some(Boolean)) throw new Error('the log\'s signature on the checkpoint is not valid');
      var witnesses = trust.witnesses || {}, good = new Set();
      return Promise.all(sigs.filter(function (s) { return witnesses[s.name]; }).map(function (s) {
        return verifyEd(witnesses[s.name], s.sig, text).then(function (ok) { if (ok) good.add(s.name); });
      })).then(function () {
        var min = Number(trust.witnessMin) || 0;
        if (good.size < min) throw new Error('only ' + good.size + ' of ' + min + ' witnesses cosigned the checkpoint');
        return c;
      });
    });
  }
  function replay(entries) {
    var st = { allowed: {}, revoked: {}, verifiers: {}, keysets: {}, ohttpKeys: [], relays: {}, gatewayOperator: '' };
    entries.forEach(function (raw) {
      var e;
      try { e = JSON.parse(new TextDecoder().decode(typeof raw === 'string' ? unb64(raw) : raw)); } catch (_) { return; }
      if (!e) return;
      switch (e.type) {
        case 'measurement-allow': st.allowed[e.data] = e.name; delete st.revoked[e.data]; break;
        case 'measurement-revoke': delete st.allowed[e.data]; st.revoked[e.data] = true; break;
        case 'verifier-key': st.verifiers[e.name] = e.data; break;
        case 'verifier-revoke': delete st.verifiers[e.name]; break;
        case 'mint-keyset': st.keysets[e.name] = e.data; break;
        case 'ohttp-key': st.ohttpKeys.push(e.data); break;
        case 'relay': st.relays[e.data] = e.name; break;
        case 'relay-revoke': delete st.relays[e.data]; break;
        case 'gateway-operator': st.gatewayOperator = e.name; break;
      }
    });
    return st;
  }
  function keySetHash(set) {
    var amounts = Object.keys(set.keys || {}).map(Number).sort(function (a, b) { return a - b; });
    var parts = [KEYSET_LABEL, new Uint8Array([0]), String(set.epoch), new Uint8Array([0])];
    amounts.forEach(function (a) { var k = set.keys[a]; parts.push(u32(a), u32(Number(k.e)), unb64(k.n)); });
    return sha(concat.apply(null, parts)).then(hexOf);
  }

  var cache = null;
  function memory() { try { return JSON.parse(root.localStorage.getItem('duvra-chat-tlog') || 'null'); } catch (_) { return null; } }
  function check(trust, opts) {
    opts = opts || {};
    var now = opts.now || Date.now();
    if (cache && cache.url === trust.url && now - cache.at < REUSE) return Promise.resolve(cache.state);
    var base = String(trust.url).replace(/\/+$/, '');
    var get = opts.fetch || root.fetch.bind(root);
    return get(base + '/checkpoint').then(function (r) {
      if (!r.ok) throw new Error('the log did not answer (' + r.status + ')');
      return r.json();
    }).then(function (signed) { return verifyCheckpoint(signed, trust); }).then(function (c) {
      var size = Number(c.size), entries = [];
      function page(start) {
        if (start >= size) return Promise.resolve();
        var end = Math.min(size, start + PAGE);
        return get(base + '/entries?start=' + start + '&end=' + end).then(function (r) {
          if (!r.ok) throw new Error('the log would not give its entries');
          return r.json();
        }, function () { throw new Error('the log would not give its entries'); }).then(function (d) {
          if (!d || !Array.isArray(d.entries) || d.entries.length !== end - start) throw new Error('the log gave the wrong number of entries');
          entries = entries.concat(d.entries);
          return page(end);
        });
      }
      return page(0).then(function () { return rootOf(entries); }).then(function (r) {
        if (r !== String(c.root).toLowerCase()) throw new Error('the entries do not hash to the checkpoint\'s root');
        var seen = memory();
        var before = seen && seen.size > 0 ? rootOf(entries.slice(0, seen.size)) : Promise.resolve(null);
        if (seen && size < seen.size) throw new Error('the log is smaller than when this browser last saw it');
        return before.then(function (old) {
          if (seen && seen.size > 0 && old !== seen.root) throw new Error('the log no longer contains what this browser saw before: history was rewritten');
          try { root.localStorage.setItem('duvra-chat-tlog', JSON.stringify({ size: size, root: r })); } catch (_) { /* kept for this page only */ }
          var state = replay(entries);
          cache = { url: trust.url, at: now, state: state };
          return state;
        });
      });
    });
  }

  root.DuvraTLog = Object.freeze({ check: check, verifyCheckpoint: verifyCheckpoint, rootOf: rootOf, replay: replay, keySetHash: keySetHash, CHECKPOINT_HEADER: CHECKPOINT_HEADER, forget: function () { cache = null; } });
})(typeof window !== 'undefined' ? window : globalThis);
