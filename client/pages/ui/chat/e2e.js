// End-to-end encryption of a chat request to an attested confidential node: HPKE base mode
// (RFC 9180) with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-GCM, the check of the
// node's attestation token, the framed answer, and an Oblivious HTTP client (RFC 9458).
// The fixed labels are put in by the build from the node side's own label file.
//
//   const sealed = await DuvraE2E.sealRequest(nodePub, ref, model, path, JSON.stringify(req));
//   post(sealed.envelope) ... for await (chunk) plain = await sealed.opener.push(chunk);
(function (root) {
  'use strict';

  var INFO_LABEL = '@E2E_LABEL_info@', KEY_COMMITMENT = '@E2E_LABEL_keyCommitment@';
  var RESPONSE_KEY = '@E2E_LABEL_responseKey@', RESPONSE_NONCE = '@E2E_LABEL_responseNonce@';
  var MAX_FRAME = 4 * 1024 * 1024 + 16;
  var subtle = root.crypto.subtle, enc = new TextEncoder(), dec = new TextDecoder();

  function bytes(x) { return typeof x === 'string' ? enc.encode(x) : new Uint8Array(x); }
  function concat() {
    var parts = Array.prototype.map.call(arguments, bytes);
    var out = new Uint8Array(parts.reduce(function (a, p) { return a + p.length; }, 0)), at = 0;
    parts.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  }
  function u16(n) { return new Uint8Array([(n >> 8) & 255, n & 255]); }
  function b64(b) { b = new Uint8Array(b); var s = ''; for (var i = 0; i < b.length; i++) s += String.fromCharCode(b[i]); return btoa(s); }
  function unb64(t) { var s = atob(String(t)), b = new Uint8Array(s.length); for (var i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); return b; }
  function hexOf(b) { return Array.prototype.map.call(new Uint8Array(b), function (x) { return ('0' + x.toString(16)).slice(-2); }).join(''); }
  function unhex(t) { var b = new Uint8Array(t.length / 2); for (var i = 0; i < b.length; i++) b[i] = parseInt(t.substr(i * 2, 2), 16); return b; }

  // ---- HKDF-SHA256 from HMAC ----
  function hmac(key, data) {
    if (!key.length) key = new Uint8Array(32);
    return subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']).then(function (k) { return subtle.sign('HMAC', k, data); }).then(function (s) { return new Uint8Array(s); });
  }
  function extract(salt, ikm) { return hmac(bytes(salt), bytes(ikm)); }
  function expand(prk, info, n) {
    var out = new Uint8Array(0), t = new Uint8Array(0), i = 1;
    function step() {
      if (out.length >= n) return Promise.resolve(out.slice(0, n));
      return hmac(prk, concat(t, info, new Uint8Array([i++]))).then(function (x) { t = x; out = concat(out, x); return step(); });
    }
    return step();
  }

  // ---- HPKE base mode ----
  var KEM_ID = 0x0020, KDF_ID = 0x0001;
  var KEM_SUITE = concat('KEM', u16(KEM_ID));
  function labeledExtract(suite, salt, label, ikm) { return extract(salt, concat('HPKE-v1', suite, label, ikm)); }
  function labeledExpand(suite, prk, label, info, n) { return expand(prk, concat(u16(n), 'HPKE-v1', suite, label, info), n); }
  var PKCS8_X25519 = unhex('302e020100300506032b656e04220420');
  function x25519Pair(priv) {
    if (!priv) return subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
    return subtle.importKey('pkcs8', concat(PKCS8_X25519, priv), { name: 'X25519' }, true, ['deriveBits']).then(function (k) {
      return subtle.exportKey('jwk', k).then(function (j) {
        return subtle.importKey('raw', unb64(j.x.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - j.x.length % 4) % 4)), { name: 'X25519' }, true, []).then(function (pub) { return { privateKey: k, publicKey: pub }; });
      });
    });
  }
  // The sender's context: {enc, seal(aad, plain), export(context, n)}. `skE` (raw) fixes the
  // ephemeral key for published test vectors; otherwise a fresh one is drawn.
  function setupSender(pkR, info, aead, skE) {
    var nk = aead === 2 ? 32 : 16;
    var suite = concat('HPKE', u16(KEM_ID), u16(KDF_ID), u16(aead));
    var pair, encapsulated, peer;
    return subtle.importKey('raw', bytes(pkR), { name: 'X25519' }, true, []).then(function (p) { peer = p; return x25519Pair(skE); }).then(function (kp) {
      pair = kp;
      return Promise.all([subtle.exportKey('raw', kp.publicKey), subtle.deriveBits({ name: 'X25519', public: peer }, kp.privateKey, 256)]);
    }).then(function (x) {
      encapsulated = new Uint8Array(x[0]);
      var kemContext = concat(encapsulated, pkR);
      return labeledExtract(KEM_SUITE, new Uint8Array(0), 'eae_prk', new Uint8Array(x[1])).then(function (prk) { return labeledExpand(KEM_SUITE, prk, 'shared_secret', kemContext, 32); });
    }).then(function (shared) {
      var empty = new Uint8Array(0);
      return Promise.all([labeledExtract(suite, empty, 'psk_id_hash', empty), labeledExtract(suite, empty, 'info_hash', bytes(info)), labeledExtract(suite, shared, 'secret', empty)]);
    }).then(function (x) {
      var ctx = concat(new Uint8Array([0]), x[0], x[1]), secret = x[2];
      return Promise.all([labeledExpand(suite, secret, 'key', ctx, nk), labeledExpand(suite, secret, 'base_nonce', ctx, 12), labeledExpand(suite, secret, 'exp', ctx, 32)]);
    }).then(function (x) {
      var key = x[0], nonce = x[1], exporter = x[2], seq = 0;
      return {
        enc: encapsulated, key: key, baseNonce: nonce, exporterSecret: exporter,
        seal: function (aad, plain) {
          var n = nonce.slice(); n[11] ^= seq++;
          return subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']).then(function (k) { return subtle.encrypt({ name: 'AES-GCM', iv: n, additionalData: bytes(aad) }, k, bytes(plain)); }).then(function (c) { return new Uint8Array(c); });
        },
        export: function (context, n) { return labeledExpand(suite, exporter, 'sec', bytes(context), n); },
      };
    });
  }

  // ---- the envelope ----
  function pad(text) {
    var b = enc.encode(text), size = 1024;
    while (size < b.length) size *= 2;
    return text + ' '.repeat(size - b.length);
  }
  function checkKey(pub) {
    if (!pub || pub.kem !== 32) throw new Error('this browser supports X25519 keys only');
    var key = unb64(pub.key || '');
    if (key.length !== 32) throw new Error('bad node key');
    return key;
  }
  function seal(version, pub, ref, model, path, body, skE) {
    return Promise.resolve().then(function () {
      var key = checkKey(pub);
      var info = concat(INFO_LABEL + version, new Uint8Array([0]), ref);
      return setupSender(key, info, version === 2 ? 2 : 1, skE).then(function (s) {
        var aad = concat(ref, new Uint8Array([0]), model, new Uint8Array([0]), path);
        return Promise.all([s.seal(aad, pad(body)), s.export(INFO_LABEL + version + RESPONSE_KEY, version === 2 ? 32 : 16), s.export(INFO_LABEL + version + RESPONSE_NONCE, 12)]).then(function (x) {
          return { envelope: { v: version, kem: 32, ref: ref, enc: b64(s.enc), ct: b64(x[0]) }, opener: new Opener(x[1], x[2]) };
        });
      });
    });
  }

  // Reads the framed answer: push(bytes) gives the plaintext of every whole frame so far;
  // end() fails unless the final frame came and nothing is left over.
  function Opener(key, nonce) {
    this.key = subtle.importKey('raw', bytes(key), 'AES-GCM', false, ['decrypt']);
    this.nonce = bytes(nonce);
    this.buf = new Uint8Array(0);
    this.counter = 0;
    this.done = false;
  }
  Opener.prototype.push = function (chunk) {
    var self = this;
    self.buf = concat(self.buf, chunk);
    var out = [];
    function next() {
      if (self.buf.length === 0) return Promise.resolve(concat.apply(null, out));
      if (self.done) return Promise.reject(new Error('data after the final frame'));
      if (self.buf.length < 5) return Promise.resolve(concat.apply(null, out));
      var flag = self.buf[0], n = ((self.buf[1] << 24) >>> 0) + (self.buf[2] << 16) + (self.buf[3] << 8) + self.buf[4];
      if (flag > 1 || n > MAX_FRAME) return Promise.reject(new Error('bad frame'));
      if (self.buf.length < 5 + n) return Promise.resolve(concat.apply(null, out));
      var ct = self.buf.slice(5, 5 + n);
      self.buf = self.buf.slice(5 + n);
      var iv = self.nonce.slice(), c = self.counter++;
      for (var i = 0; i < 8; i++) { iv[11 - i] ^= c % 256; c = Math.floor(c / 256); }
      return self.key.then(function (k) { return subtle.decrypt({ name: 'AES-GCM', iv: iv, additionalData: new Uint8Array([flag]) }, k, ct); })
        .catch(function () { throw new Error('a part of the answer failed authentication'); })
        .then(function (p) { out.push(new Uint8Array(p)); if (flag === 1) self.done = true; return next(); });
    }
    return next();
  };
  Opener.prototype.end = function () {
    if (!this.done || this.buf.length) throw new Error('the answer was cut short');
  };

  // ---- tokens ----
  // The bytes the verifiers sign, written the way the node side writes them: the node's JSON
  // writer escapes <, >, &, U+2028 and U+2029, replaces what is not valid Unicode, orders the
  // devices by their UTF-8 bytes (code points, not UTF-16 units), keeps an absent device list
  // as null and trims the zeros of a time's fraction. Any other byte breaks every signature.
  function jsonText(v) {
    var s = dec.decode(enc.encode(v === undefined || v === null ? '' : String(v)));
    return JSON.stringify(s).replace(/[<>&\u2028\u2029]/g, function (ch) { return '\\u' + ('000' + ch.charCodeAt(0).toString(16)).slice(-4); });
  }
  function timeText(v) {
    return jsonText(v === undefined || v === null ? '' : String(v).replace(/(\.\d*?)0+Z$/, '$1Z').replace(/\.Z$/, 'Z'));
  }
  function byCodePoint(a, b) {
    var x = Array.from(a), y = Array.from(b);
    for (var i = 0; i < x.length && i < y.length; i++) { var d = x[i].codePointAt(0) - y[i].codePointAt(0); if (d) return d; }
    return x.length - y.length;
  }
  function canonical(claims) {
    var c = claims || {};
    var devices = Array.isArray(c.devices) ? '[' + c.devices.map(function (d) { return dec.decode(enc.encode(String(d))); }).sort(byCodePoint).map(jsonText).join(',') + ']' : 'null';
    var parts = ['"node_id":' + jsonText(c.node_id), '"nonce":' + jsonText(c.nonce), '"measurement":' + jsonText(c.measurement), '"gpu":' + jsonText(c.gpu),
      '"cpu":' + jsonText(c.cpu), '"devices":' + devices, '"class":' + jsonText(c.class)];
    if (c.e2e_key) parts.push('"e2e_key":' + jsonText(c.e2e_key));
    parts.push('"issued":' + timeText(c.issued), '"expires":' + timeText(c.expires));
    return '{' + parts.join(',') + '}';
  }
  function keyHash(pub) {
    return subtle.digest('SHA-256', concat(KEY_COMMITMENT, new Uint8Array([0]), u16(pub.kem), unb64(pub.key))).then(hexOf);
  }
  function verifyToken(token, verifiers, quorum, now) {
    return Promise.resolve().then(function () {
      if (!(quorum >= 1)) throw new Error('no quorum configured: the browser does not know which verifiers to trust');
      var t = token || {}, claims = t.claims || {}, msg = enc.encode(canonical(claims));
      var seen = new Set();
      return Promise.all((t.sigs || []).map(function (s) {
        var keyHex = verifiers && verifiers[s.verifier];
        if (!keyHex) return null;
        return subtle.importKey('raw', unhex(keyHex), { name: 'Ed25519' }, false, ['verify'])
          .then(function (k) { return subtle.verify({ name: 'Ed25519' }, k, unb64(s.signature), msg); })
          .then(function (ok) { if (ok) seen.add(s.verifier); }, function () {});
      })).then(function () {
        if (seen.size < quorum) throw new Error('only ' + seen.size + ' of ' + quorum + ' trusted verifiers signed this node\'s token');
        var at = now instanceof Date ? now.getTime() : (now || Date.now());
        var issued = Date.parse(claims.issued), expires = Date.parse(claims.expires);
        if (!(issued - at <= 60000) || !(at < expires)) throw new Error('the node\'s token is not valid now');
        if (claims.class !== 'secret' || !claims.e2e_key || !t.e2e_pub) throw new Error('the node\'s token is not for end-to-end use');
        return keyHash(t.e2e_pub).then(function (hash) {
          if (hash !== claims.e2e_key) throw new Error('the node\'s token is not for end-to-end use');
          return claims;
        });
      });
    });
  }

  // ---- Oblivious HTTP ----
  function parseKeyConfig(b64text) {
    var b = unb64(b64text), at = 0;
    while (at + 2 <= b.length) {
      var n = (b[at] << 8) | b[at + 1], c = b.slice(at + 2, at + 2 + n);
      at += 2 + n;
      if (c.length >= 37 && ((c[1] << 8) | c[2]) === 0x0020) return { keyID: c[0], publicKey: c.slice(3, 35) };
    }
    throw new Error('no usable Oblivious HTTP key configuration');
  }
  function varint(n) {
    if (n < 64) return new Uint8Array([n]);
    if (n < 16384) return new Uint8Array([0x40 | (n >> 8), n & 255]);
    return new Uint8Array([0x80 | (n >>> 24), (n >> 16) & 255, (n >> 8) & 255, n & 255]);
  }
  function readVarint(b, at) {
    var first = b[at], len = 1 << (first >> 6), v = first & 0x3f;
    for (var i = 1; i < len; i++) v = v * 256 + b[at + i];
    return { value: v, next: at + len };
  }
  function lp(x) { x = bytes(x); return concat(varint(x.length), x); }
  function bhttpRequest(method, authority, path, headers, body) {
    var fields = concat.apply(null, Object.keys(headers || {}).map(function (k) { return concat(lp(k.toLowerCase()), lp(String(headers[k]))); }));
    return concat(varint(0), lp(method), lp('https'), lp(authority), lp(path), lp(fields), lp(body || new Uint8Array(0)));
  }
  // Posts one request through a relay; resolves to {status, headers, body: ReadableStream of bytes}.
  function ohttpFetch(opts) {
    var cfg = parseKeyConfig(opts.keyConfig);
    var header = new Uint8Array([cfg.keyID, 0x00, 0x20, 0x00, 0x01, 0x00, 0x01]);
    var info = concat('message/bhttp request', new Uint8Array([0]), header);
    return setupSender(cfg.publicKey, info, 1).then(function (s) {
      return s.seal(new Uint8Array(0), bhttpRequest(opts.method || 'POST', opts.authority, opts.path, opts.headers, opts.body)).then(function (ct) {
        return fetch(opts.relay, { method: 'POST', headers: { 'Content-Type': 'message/ohttp-req' }, body: concat(header, s.enc, ct), signal: opts.signal });
      }).then(function (r) {
        if (!r.ok || (r.headers.get('content-type') || '').indexOf('message/duvra-ohttp-res') !== 0) throw new Error('the relay answered ' + r.status);
        return s.export('message/bhttp response', 16).then(function (secret) { return { r: r, secret: secret, enc: s.enc }; });
      });
    }).then(function (x) {
      var reader = x.r.body.getReader(), buf = new Uint8Array(0), opener = null, head = null;
      function fill(n) { return buf.length >= n ? Promise.resolve(true) : reader.read().then(function (c) { if (c.done) return false; buf = concat(buf, c.value); return fill(n); }); }
      return fill(16).then(function (ok) {
        if (!ok) throw new Error('the answer was cut short');
        var nonce = buf.slice(0, 16); buf = buf.slice(16);
        return extract(concat(x.enc, nonce), x.secret).then(function (prk) { return Promise.all([expand(prk, enc.encode('key'), 16), expand(prk, enc.encode('nonce'), 12)]); });
      }).then(function (k) {
        opener = new Opener(k[0], k[1]);
        var queue = [];
        function more() {
          if (queue.length) return Promise.resolve(queue.shift());
          // After the final frame the stream must end: a frame that comes later is refused
          // whether or not it arrived with the final one.
          if (opener.done) return reader.read().then(function (c) { if (!c.done && c.value.length) throw new Error('data after the final frame'); return c.done ? null : more(); });
          var chunk = buf; buf = new Uint8Array(0);
          var p = chunk.length ? Promise.resolve({ done: false, value: chunk }) : reader.read();
          return p.then(function (c) {
            if (c.done) { opener.end(); return null; }
            return opener.push(c.value).catch(function (e) { throw e.message === 'bad frame' ? new Error('bad chunk from the gateway') : e; }).then(function (plain) { if (plain.length) queue.push(plain); return more(); });
          });
        }
        return more().then(function (first) {
          if (!first || first[0] !== 1) throw new Error('the answer was cut short');
          var st = readVarint(first, 1), at = st.next, fields = readVarint(first, at), hdr = {};
          var end = fields.next + fields.value; at = fields.next;
          while (at < end) { var n = readVarint(first, at), name = dec.decode(first.slice(n.next, n.next + n.value)); at = n.next + n.value; var v = readVarint(first, at); hdr[name] = dec.decode(first.slice(v.next, v.next + v.value)); at = v.next + v.value; }
          head = { status: st.value, headers: hdr };
          var rest = first.slice(end);
          var body = new ReadableStream({ pull: function (c) {
            if (rest && rest.length) { c.enqueue(rest); rest = null; return; }
            return more().then(function (p) { if (p) c.enqueue(p); else c.close(); }, function (e) { c.error(e); });
          } });
          head.body = head.status === 204 || head.status === 304 ? null : body;
          return head;
        });
      });
    });
  }

  root.DuvraE2E = Object.freeze({
    pad: pad,
    sealRequest: function (pub, ref, model, path, body, skE) { return seal(1, pub, ref, model, path, body, skE); },
    sealRequestV2: function (pub, ref, model, path, body, skE) { return seal(2, pub, ref, model, path, body, skE); },
    Opener: Opener, verifyToken: verifyToken, canonical: canonical, keyHash: keyHash, parseKeyConfig: parseKeyConfig, ohttpFetch: ohttpFetch,
    setupSender: setupSender, hkdfExtract: extract, hkdfExpand: expand,
  });
})(typeof window !== 'undefined' ? window : globalThis);
