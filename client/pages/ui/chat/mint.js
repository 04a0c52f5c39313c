// Anonymous bearer tokens: blind RSA signatures (RFC 9474, RSABSSA-SHA384-PSS-Randomized)
// from the mint's published keys, and the wallet that keeps the finished tokens in browser
// storage under "duvra-wallet".
//
//   const b = await DuvraMint.blind(key, msg);          // post b.blinded, get c back
//   const sig = await DuvraMint.finalize(key, b, c);   // verified against the key
(function (root) {
  'use strict';

  var MAX_AMOUNT = 32768;
  var subtle = root.crypto.subtle;

  function unb64(t) { var s = atob(String(t)), b = new Uint8Array(s.length); for (var i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); return b; }
  function b64(b) { b = new Uint8Array(b); var s = ''; for (var i = 0; i < b.length; i++) s += String.fromCharCode(b[i]); return btoa(s); }
  function b64url(b) { return b64(b).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''); }
  function concat() {
    var parts = Array.prototype.map.call(arguments, function (p) { return new Uint8Array(p); });
    var out = new Uint8Array(parts.reduce(function (a, p) { return a + p.length; }, 0)), at = 0;
    parts.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  }
  function toBig(b) { var h = '0'; for (var i = 0; i < b.length; i++) h += ('0' + b[i].toString(16)).slice(-2); return BigInt('0x' + h); }
  function toBytes(x, len) {
    var h = x.toString(16); if (h.length % 2) h = '0' + h;
    var b = new Uint8Array(len), raw = h.length / 2;
    if (raw > len) throw new Error('integer too large');
    for (var i = 0; i < raw; i++) b[len - raw + i] = parseInt(h.substr(i * 2, 2), 16);
    return b;
  }
  function modPow(b, e, m) { var r = 1n; b %= m; while (e > 0n) { if (e & 1n) r = r * b % m; b = b * b % m; e >>= 1n; } return r; }
  function modInv(a, m) {
    var t = 0n, nt = 1n, r = m, nr = ((a % m) + m) % m;
    while (nr) { var q = r / nr; var x = t - q * nt; t = nt; nt = x; x = r - q * nr; r = nr; nr = x; }
    if (r !== 1n) return null;
    return t < 0n ? t + m : t;
  }
  function random(n) { return root.crypto.getRandomValues(new Uint8Array(n)); }
  function sha384(b) { return subtle.digest('SHA-384', b).then(function (d) { return new Uint8Array(d); }); }
  function mgf1(seed, len) {
    var out = new Uint8Array(0), c = 0;
    function step() {
      if (out.length >= len) return Promise.resolve(out.slice(0, len));
      var ctr = new Uint8Array([(c >>> 24) & 255, (c >> 16) & 255, (c >> 8) & 255, c & 255]); c++;
      return sha384(concat(seed, ctr)).then(function (d) { out = concat(out, d); return step(); });
    }
    return step();
  }
  // EMSA-PSS encoding (SHA-384, MGF1-SHA-384, 48-byte salt) to emBits bits.
  function pssEncode(msg, emBits, salt) {
    var emLen = Math.ceil(emBits / 8), hLen = 48, sLen = 48;
    if (emLen < hLen + sLen + 2) return Promise.reject(new Error('key too small'));
    return sha384(msg).then(function (mHash) {
      return sha384(concat(new Uint8Array(8), mHash, salt));
    }).then(function (H) {
      var db = new Uint8Array(emLen - hLen - 1);
      db[emLen - sLen - hLen - 2] = 1; db.set(salt, emLen - sLen - hLen - 1);
      return mgf1(H, db.length).then(function (mask) {
        for (var i = 0; i < db.length; i++) db[i] ^= mask[i];
        db[0] &= 0xff >> (8 * emLen - emBits);
        return concat(db, H, new Uint8Array([0xbc]));
      });
    });
  }
  function keyOf(k) { var n = unb64(k.n); while (n.length && n[0] === 0) n = n.slice(1); return { nBytes: n, n: toBig(n), e: BigInt(k.e), len: n.length, bits: toBig(n).toString(2).length }; }

  // Blinds a token message under the key {n: Base64, e}. opts (for test vectors): prefix,
  // salt, r (bytes). Resolves to {blinded, inv, prepared} with blinded as bytes.
  function blind(key, msg, opts) {
    opts = opts || {};
    var k = keyOf(key);
    var prefix = opts.prefix !== undefined ? new Uint8Array(opts.prefix) : random(32);
    var prepared = concat(prefix, msg);
    return pssEncode(prepared, k.bits - 1, opts.salt ? new Uint8Array(opts.salt) : random(48)).then(function (em) {
      var m = toBig(em);
      if (m >= k.n) throw new Error('encoded message too large');
      var r, inv;
      if (opts.r) { r = toBig(new Uint8Array(opts.r)); inv = modInv(r, k.n); }
      else { do { r = toBig(random(k.len)) % k.n; inv = r > 1n ? modInv(r, k.n) : null; } while (!inv); }
      var blinded = modPow(r, k.e, k.n) * m % k.n;
      return { blinded: toBytes(blinded, k.len), inv: inv, prefix: prefix, prepared: prepared };
    });
  }
  function verifyPSS(key, msg, sig) {
    var k = keyOf(key);
    return subtle.importKey('jwk', { kty: 'RSA', n: b64url(k.nBytes), e: b64url(toBytes(k.e, Math.ceil(k.e.toString(16).length / 2))), alg: 'PS384', ext: true }, { name: 'RSA-PSS', hash: 'SHA-384' }, false, ['verify'])
      .then(function (pub) { return subtle.verify({ name: 'RSA-PSS', saltLength: 48 }, pub, sig, msg); });
  }
  function finalize(key, blinded, signedBlind) {
    var k = keyOf(key);
    var s = toBig(new Uint8Array(signedBlind)) * blinded.inv % k.n;
    var sig = toBytes(s, k.len);
    return verifyPSS(key, blinded.prepared, sig).then(function (ok) {
      if (!ok) throw new Error('the mint\'s answer does not verify against its published key');
      return sig;
    });
  }
  function split(amount) {
    var out = [];
    for (var a = MAX_AMOUNT; a >= 1; a /= 2) while (amount >= a) { out.push(a); amount -= a; }
    return out;
  }
  function splitSpread(amount) {
    var out = [];
    for (var a = 1; a < MAX_AMOUNT; a *= 2) {
      if (amount < a) break;
      var n = amount >= 2 * a ? 2 : 1;
      for (var i = 0; i < n; i++) out.push(a);
      amount -= n * a;
    }
    return out.concat(split(amount));
  }

  // The tokens that pay `price` units: largest first, each not above what is still owed,
  // until it is exactly covered; else the smallest single token at least the price.
  function choose(tokens, price) {
    var sorted = tokens.slice().sort(function (a, b) { return b.amount - a.amount; }), owed = price, take = [];
    sorted.forEach(function (t) { if (owed > 0 && t.amount <= owed) { take.push(t); owed -= t.amount; } });
    if (owed === 0) return take;
    var bigger = sorted.filter(function (t) { return t.amount >= price; }).sort(function (a, b) { return a.amount - b.amount; });
    return bigger.length ? [bigger[0]] : null;
  }
  function Wallet(epoch) { this.epoch = epoch || ''; this.tokens = []; }
  Wallet.load = function (epoch) {
    var w = new Wallet(epoch);
    try {
      var d = JSON.parse(root.localStorage.getItem('duvra-wallet') || 'null');
      if (d && d.epoch === epoch && Array.isArray(d.tokens)) w.tokens = d.tokens;
    } catch (_) { /* an unreadable wallet counts as empty */ }
    return w;
  };
  Wallet.prototype.save = function () { try { root.localStorage.setItem('duvra-wallet', JSON.stringify({ epoch: this.epoch, tokens: this.tokens })); } catch (_) { /* tokens stay in memory */ } };
  Wallet.prototype.spendable = function (now) { now = now || Date.now(); return this.tokens.filter(function (t) { return !(t.ready > now); }); };
  Wallet.prototype.balance = function (now) { return this.spendable(now).reduce(function (a, t) { return a + t.amount; }, 0); };
  Wallet.prototype.pending = function (now) { now = now || Date.now(); return this.tokens.filter(function (t) { return t.ready > now; }).reduce(function (a, t) { return a + t.amount; }, 0); };
  Wallet.prototype.take = function (price, now) {
    var chosen = choose(this.spendable(now), price);
    if (!chosen) return null;
    var set = new Set(chosen);
    this.tokens = this.tokens.filter(function (t) { return !set.has(t); });
    this.save();
    return chosen;
  };
  Wallet.prototype.giveBack = function (tokens) { this.tokens = this.tokens.concat(tokens); this.save(); };
  Wallet.prototype.wire = function (tokens) { return b64(new TextEncoder().encode(JSON.stringify(tokens.map(function (t) { return { amount: t.amount, msg: t.msg, prefix: t.prefix, sig: t.sig }; })))); };
  Wallet.prototype.exportText = function () { return b64(new TextEncoder().encode(JSON.stringify({ epoch: this.epoch, tokens: this.tokens }))); };
  Wallet.prototype.importText = function (text) {
    var d = JSON.parse(new TextDecoder().decode(unb64(text)));
    if (!d || d.epoch !== this.epoch) throw new Error('these tokens are from another mint key set');
    var held = new Set(this.tokens.map(function (t) { return t.msg; })), added = 0, self = this;
    (d.tokens || []).forEach(function (t) { if (!held.has(t.msg)) { self.tokens.push(t); held.add(t.msg); added++; } });
    this.save();
    return added;
  };
  // Withdraws `amount` units: one blinded message per denomination, posted with `post`
  // (outputs -> answer); each finished token waits 10 to 60 minutes unless `now` is asked.
  Wallet.prototype.withdraw = function (keys, amount, post, immediate) {
    var self = this;
    // A missing denomination rejects like every later fault, rather than throwing at the caller.
    return Promise.resolve(splitSpread(amount)).then(function (denoms) {
      return Promise.all(denoms.map(function (a) {
        var key = keys[a];
        if (!key) throw new Error('the mint has no token of ' + a);
        var msg = random(32);
        return blind(key, msg).then(function (b) { return { amount: a, msg: msg, b: b, key: key }; });
      }));
    }).then(function (items) {
      return post({ outputs: items.map(function (it) { return { amount: it.amount, b: b64(it.b.blinded) }; }) }).then(function (ans) {
        var sigs = (ans && ans.signatures) || [];
        if (sigs.length !== items.length) throw new Error('wrong number of signatures');
        return Promise.all(items.map(function (it, i) {
          if (sigs[i].amount !== it.amount) throw new Error('signature for another amount');
          return finalize(it.key, it.b, unb64(sigs[i].c)).then(function (sig) {
            var delay = immediate ? 0 : (10 + Math.random() * 50) * 60000;
            return { amount: it.amount, msg: b64(it.msg), prefix: b64(it.b.prefix), sig: b64(sig), ready: Date.now() + delay };
          });
        }));
      });
    }).then(function (tokens) { self.tokens = self.tokens.concat(tokens); self.save(); return tokens; });
  };

  root.DuvraMint = Object.freeze({ blind: blind, finalize: finalize, split: split, splitSpread: splitSpread, choose: choose, Wallet: Wallet, pssEncode: pssEncode, verifyPSS: verifyPSS });
})(typeof window !== 'undefined' ? window : globalThis);
