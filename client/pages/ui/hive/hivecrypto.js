// The browser's side of the hive's sealing, byte for byte as hosts seal and open: the task
// keyring (AES-256-GCM under keys derived from the task's master key and name, with a
// nonce derived from the plaintext, so one text always seals to the same bytes) and the
// public-key envelope (P-256 ECDH with a fresh key, HKDF salted with both public points,
// AES-256-GCM). Everything runs in WebCrypto; keys never leave the page but through the vault.
//
//   var ring = await HiveCrypto.keyring(master, 'hive-' + id);
//   var sealed = await ring.seal('bundle', HiveCrypto.utf8(json));
//   var env = await HiveCrypto.seal(hostPublic, HiveCrypto.utf8(key), HiveCrypto.sealAAD(id, 'key'));
(function () {
  'use strict';
  var subtle = window.crypto.subtle;
  var enc = new TextEncoder(), dec = new TextDecoder();

  function utf8(text) { return enc.encode(text); }
  function text(bytes) { return dec.decode(bytes); }
  function concat() {
    var parts = Array.prototype.slice.call(arguments), n = 0;
    parts.forEach(function (p) { n += p.length; });
    var out = new Uint8Array(n), at = 0;
    parts.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  }
  function random(n) { return window.crypto.getRandomValues(new Uint8Array(n)); }
  function hex(bytes) { return Array.prototype.map.call(bytes, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join(''); }
  function unhex(s) {
    var out = new Uint8Array(s.length / 2);
    for (var i = 0; i < out.length; i++) out[i] = parseInt(s.substr(2 * i, 2), 16);
    return out;
  }
  // Standard Base64 with padding: the byte fields of the hive's records.
  function b64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function unb64(s) {
    var bin = atob(s), out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  // URL-safe Base64 without padding: public keys in text form.
  function b64url(bytes) { return b64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''); }
  function unb64url(s) {
    s = s.replace(/-/g, '+').replace(/_/g, '/');
    while (s.length % 4) s += '=';
    return unb64(s);
  }

  // "hive", 0, the ID, 0, the purpose: the associated data of every sealed field.
  function sealAAD(id, purpose) { return concat(utf8('hive'), new Uint8Array(1), utf8(id), new Uint8Array(1), utf8(purpose)); }

  function hkdf(ikm, salt, info) {
    return subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']).then(function (k) {
      return subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: salt, info: utf8(info) }, k, 256);
    }).then(function (bits) { return new Uint8Array(bits); });
  }
  function aesKey(raw) { return subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']); }
  function gcmSeal(key, nonce, aad, plain) {
    return subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad }, key, plain).then(function (c) { return new Uint8Array(c); });
  }
  function gcmOpen(key, nonce, aad, sealed) {
    return subtle.decrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad }, key, sealed).then(function (p) { return new Uint8Array(p); });
  }

  // The keyring of a task: master is 32 bytes, name "hive-" and the task ID.
  function keyring(master, name) {
    var none = new Uint8Array(0);
    return Promise.all([hkdf(master, none, 'tembra seal ' + name), hkdf(master, none, 'tembra nonce ' + name)]).then(function (keys) {
      return Promise.all([aesKey(keys[0]), subtle.importKey('raw', keys[1], { name: 'HMAC', hash: 'SHA-256' }, false, ['sign'])]);
    }).then(function (keys) {
      var aad = function (label) { return concat(utf8(name), new Uint8Array(1), utf8(label)); };
      return {
        seal: function (label, plain) {
          return subtle.sign('HMAC', keys[1], concat(utf8(label), new Uint8Array(1), plain)).then(function (mac) {
            var nonce = new Uint8Array(mac).slice(0, 12);
            return gcmSeal(keys[0], nonce, aad(label), plain).then(function (c) { return concat(nonce, c); });
          });
        },
        open: function (label, sealed) {
          if (sealed.length < 28) return Promise.reject(new Error('sealed data is too short'));
          return gcmOpen(keys[0], sealed.slice(0, 12), aad(label), sealed.slice(12)).catch(function () {
            throw new Error('opening ' + label + ': wrong key or tampered data');
          });
        },
      };
    });
  }

  function envelopeKey(shared, senderPublic, recipientPublic) {
    return hkdf(shared, concat(senderPublic, recipientPublic), 'hive-seal-v1').then(aesKey);
  }
  function importPublic(raw) { return subtle.importKey('raw', raw, { name: 'ECDH', namedCurve: 'P-256' }, false, []); }

  // An envelope to a public key (text form): 1, the fresh public point, nonce, ciphertext.
  function seal(recipientText, plain, aad) {
    var recipient = unb64url(recipientText);
    return Promise.all([importPublic(recipient), subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits'])]).then(function (r) {
      return Promise.all([subtle.deriveBits({ name: 'ECDH', public: r[0] }, r[1].privateKey, 256), subtle.exportKey('raw', r[1].publicKey)]);
    }).then(function (r) {
      var mine = new Uint8Array(r[1]);
      return envelopeKey(new Uint8Array(r[0]), mine, recipient).then(function (key) {
        var nonce = random(12);
        return gcmSeal(key, nonce, aad, plain).then(function (c) { return concat(new Uint8Array([1]), mine, nonce, c); });
      });
    });
  }

  // A key pair whose public half results are sealed to: {public (text form), jwk (private)}.
  function newReplyKey() {
    return subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']).then(function (pair) {
      return Promise.all([subtle.exportKey('raw', pair.publicKey), subtle.exportKey('jwk', pair.privateKey)]);
    }).then(function (r) { return { public: b64url(new Uint8Array(r[0])), jwk: r[1] }; });
  }

  function open(reply, envelope, aad) {
    if (envelope.length < 94 || envelope[0] !== 1) return Promise.reject(new Error('not a sealed envelope'));
    var sender = envelope.slice(1, 66);
    return Promise.all([
      subtle.importKey('jwk', reply.jwk, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']),
      importPublic(sender),
    ]).then(function (r) {
      return subtle.deriveBits({ name: 'ECDH', public: r[1] }, r[0], 256);
    }).then(function (shared) {
      return envelopeKey(new Uint8Array(shared), sender, unb64url(reply.public));
    }).then(function (key) {
      return gcmOpen(key, envelope.slice(66, 78), aad, envelope.slice(78));
    }).catch(function (e) {
      if (e && e.message === 'not a sealed envelope') throw e;
      throw new Error('the envelope is not for this key, or was changed');
    });
  }

  window.HiveCrypto = Object.freeze({
    utf8: utf8, text: text, random: random, hex: hex, unhex: unhex, b64: b64, unb64: unb64, b64url: b64url,
    sealAAD: sealAAD, keyring: keyring, seal: seal, open: open, newReplyKey: newReplyKey,
  });
})();
