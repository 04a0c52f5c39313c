// The chat vault: the page's stored conversations and pictures sealed under a passphrase.
// PBKDF2-HMAC-SHA256 turns the passphrase into a master secret that lives in memory only;
// HKDF gives one AES-256-GCM key per purpose and record. The metadata under
// "duvra-chat-vault:" + tenant holds the salt and a sealed canary that proves the passphrase.
//
//   await TembraChatVault.setup(tenant, pass);        // unlocked from now on
//   const rec = await TembraChatVault.sealChat(tenant, chat);
//   const chat2 = await TembraChatVault.openChat(tenant, rec);
(function (root) {
  'use strict';

  var VERSION = 1, TAG = 'tembra-vault-v1', ALG = 'PBKDF2-SHA256-600k+HKDF-SHA256+AES-256-GCM', ITERATIONS = 600000;
  var BACKUP_FORMAT = 'tembra-chat-vault-backup';
  // One info label per subkey; changing one makes every sealed record unreadable.
  var LABEL = { verify: 'tembra-vault-v1/verify', chat: 'tembra-vault-v1/chat:', media: 'tembra-vault-v1/media:', backup: 'tembra-vault-v1/backup' };
  var subtle = root.crypto.subtle;
  var enc = new TextEncoder(), dec = new TextDecoder();

  var held = null;  // {tenant, secret: Uint8Array}

  function storage() { try { return root.localStorage; } catch (_) { return null; } }
  function metaKey(tenant) { return 'duvra-chat-vault:' + tenant; }
  function readMeta(tenant) {
    var s = storage();
    try {
      var m = JSON.parse((s && s.getItem(metaKey(tenant))) || 'null');
      return m && m.v === 1 && m.salt && m.iv && m.canary ? m : null;
    } catch (_) { return null; }
  }
  function b64(bytes) { bytes = new Uint8Array(bytes); var s = ''; for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]); return btoa(s); }
  function unb64(t) { var s = atob(String(t)), b = new Uint8Array(s.length); for (var i = 0; i < s.length; i++) b[i] = s.charCodeAt(i); return b; }
  function random(n) { return root.crypto.getRandomValues(new Uint8Array(n)); }
  function concat() {
    var parts = Array.prototype.map.call(arguments, function (p) { return typeof p === 'string' ? enc.encode(p) : new Uint8Array(p); });
    var out = new Uint8Array(parts.reduce(function (a, p) { return a + p.length; }, 0)), at = 0;
    parts.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  }
  var ZERO = new Uint8Array([0]);

  function normalise(pass) {
    pass = String(pass || '').normalize('NFKC');
    if (pass.length < 8) throw new Error('passphrase must be at least 8 characters');
    return pass;
  }
  function master(pass, salt, iter) {
    return subtle.importKey('raw', enc.encode(pass), 'PBKDF2', false, ['deriveBits']).then(function (k) {
      return subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: salt, iterations: iter || ITERATIONS }, k, 256);
    }).then(function (bits) { return new Uint8Array(bits); });
  }
  function subkey(secret, salt, info) {
    return subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']).then(function (k) {
      return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: salt, info: enc.encode(info) }, k, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    });
  }
  function wipe() { if (held) held.secret.fill(0); held = null; }
  function need(tenant) {
    if (!held || held.tenant !== tenant) return Promise.reject(new Error('vault locked'));
    return Promise.resolve(held.secret);
  }
  function openCanary(meta, tenant, secret) {
    return subkey(secret, unb64(meta.salt), LABEL.verify).then(function (key) {
      return subtle.decrypt({ name: 'AES-GCM', iv: unb64(meta.iv), additionalData: concat(TAG, ZERO, tenant, ZERO, 'verify') }, key, unb64(meta.canary));
    }).then(function (plain) {
      var c = JSON.parse(dec.decode(plain));
      if (!c || c.ok !== true || c.tenant !== tenant) throw new Error('vault verification failed');
    });
  }

  var Vault = {
    VERSION: VERSION, TAG: TAG, ALG: ALG, ITERATIONS: ITERATIONS,
    isEnabled: function (tenant) { return !!readMeta(tenant); },
    isUnlocked: function (tenant) { return !!held && held.tenant === tenant && !!readMeta(tenant); },
    isLocked: function (tenant) { return !!readMeta(tenant) && !(held && held.tenant === tenant); },
    lock: wipe,
    setup: function (tenant, pass) {
      return Promise.resolve().then(function () {
        pass = normalise(pass);
        var salt = random(32), iv = random(12);
        return master(pass, salt).then(function (secret) {
          return subkey(secret, salt, LABEL.verify).then(function (key) {
            return subtle.encrypt({ name: 'AES-GCM', iv: iv, additionalData: concat(TAG, ZERO, tenant, ZERO, 'verify') }, key, enc.encode(JSON.stringify({ ok: true, tenant: tenant, v: 1 })));
          }).then(function (canary) {
            var meta = { v: 1, alg: ALG, iter: ITERATIONS, salt: b64(salt), iv: b64(iv), canary: b64(canary), createdAt: Date.now() };
            storage().setItem(metaKey(tenant), JSON.stringify(meta));
            wipe();
            held = { tenant: tenant, secret: secret };
          });
        });
      });
    },
    unlock: function (tenant, pass) {
      return Promise.resolve().then(function () {
        var meta = readMeta(tenant);
        if (!meta) throw new Error('vault not enabled');
        pass = normalise(pass);
        return master(pass, unb64(meta.salt), meta.iter).then(function (secret) {
          return openCanary(meta, tenant, secret).then(function () { wipe(); held = { tenant: tenant, secret: secret }; }, function () {
            secret.fill(0);
            throw new Error('vault verification failed');
          });
        });
      });
    },
    verifyPassphrase: function (tenant, pass) {
      var meta = readMeta(tenant);
      if (!meta) return Promise.resolve(false);
      return Promise.resolve().then(function () { return master(normalise(pass), unb64(meta.salt), meta.iter); })
        .then(function (secret) { return openCanary(meta, tenant, secret).then(function () { secret.fill(0); return true; }); })
        .catch(function () { return false; });
    },
    disable: function (tenant) { var s = storage(); if (s) s.removeItem(metaKey(tenant)); if (held && held.tenant === tenant) wipe(); },
    isEncryptedRecord: function (r) { return !!r && typeof r === 'object' && r.__enc === TAG; },
    sealChat: function (tenant, chat) {
      return need(tenant).then(function (secret) {
        var salt = random(16), iv = random(12);
        return subkey(secret, salt, LABEL.chat + tenant + '/' + chat.id).then(function (key) {
          return subtle.encrypt({ name: 'AES-GCM', iv: iv, additionalData: concat(TAG, ZERO, tenant, ZERO, 'chat', ZERO, chat.id) }, key, enc.encode(JSON.stringify(chat)));
        }).then(function (ct) {
          return { __enc: TAG, alg: ALG, id: chat.id, updated: chat.updated, pinned: !!chat.pinned, salt: b64(salt), iv: b64(iv), ct: b64(ct) };
        });
      });
    },
    openChat: function (tenant, rec) {
      if (!Vault.isEncryptedRecord(rec)) return Promise.resolve(rec);
      return need(tenant).then(function (secret) {
        return subkey(secret, unb64(rec.salt), LABEL.chat + tenant + '/' + rec.id).then(function (key) {
          return subtle.decrypt({ name: 'AES-GCM', iv: unb64(rec.iv), additionalData: concat(TAG, ZERO, tenant, ZERO, 'chat', ZERO, rec.id) }, key, unb64(rec.ct));
        }).then(function (plain) { return JSON.parse(dec.decode(plain)); });
      });
    },
    sealMedia: function (tenant, id, blob) {
      return need(tenant).then(function (secret) {
        var salt = random(16), iv = random(12);
        return Promise.all([subkey(secret, salt, LABEL.media + tenant + '/' + id), blob.arrayBuffer()]).then(function (x) {
          return subtle.encrypt({ name: 'AES-GCM', iv: iv, additionalData: concat(TAG, ZERO, tenant, ZERO, 'media', ZERO, id) }, x[0], x[1]);
        }).then(function (ct) { return { __enc: TAG, alg: 'AES-256-GCM', id: id, mime: blob.type, salt: b64(salt), iv: b64(iv), ct: ct }; });
      });
    },
    openMedia: function (tenant, rec) {
      if (!Vault.isEncryptedRecord(rec)) return Promise.resolve(rec.data);
      return need(tenant).then(function (secret) {
        return subkey(secret, unb64(rec.salt), LABEL.media + tenant + '/' + rec.id).then(function (key) {
          return subtle.decrypt({ name: 'AES-GCM', iv: unb64(rec.iv), additionalData: concat(TAG, ZERO, tenant, ZERO, 'media', ZERO, rec.id) }, key, rec.ct);
        }).then(function (plain) { return new Blob([plain], { type: rec.mime }); });
      });
    },
    exportBackup: function (tenant, chats, pass) {
      return Promise.resolve().then(function () {
        pass = normalise(pass);
        var salt = random(32), iv = random(12);
        return master(pass, salt).then(function (secret) {
          return subkey(secret, salt, LABEL.backup).then(function (key) {
            secret.fill(0);
            var plain = JSON.stringify({ tenant: tenant, exportedAt: Date.now(), chats: chats });
            return subtle.encrypt({ name: 'AES-GCM', iv: iv, additionalData: concat(BACKUP_FORMAT, ZERO, '1') }, key, enc.encode(plain));
          });
        }).then(function (ct) {
          return JSON.stringify({ format: BACKUP_FORMAT, v: 1, alg: ALG, iter: ITERATIONS, salt: b64(salt), iv: b64(iv), ct: b64(ct) }, null, 2);
        });
      });
    },
    importBackup: function (text, pass) {
      return Promise.resolve().then(function () {
        var d = JSON.parse(text);
        if (!d || d.format !== BACKUP_FORMAT || d.v !== 1 || !d.salt || !d.iv || !d.ct) throw new Error('invalid vault backup format');
        pass = normalise(pass);
        var salt = unb64(d.salt);
        return master(pass, salt, d.iter).then(function (secret) {
          return subkey(secret, salt, LABEL.backup).then(function (key) {
            secret.fill(0);
            return subtle.decrypt({ name: 'AES-GCM', iv: unb64(d.iv), additionalData: concat(BACKUP_FORMAT, ZERO, '1') }, key, unb64(d.ct));
          });
        }).then(function (plain) { return JSON.parse(dec.decode(plain)); });
      });
    },
  };
  root.TembraChatVault = Object.freeze(Vault);
})(typeof window !== 'undefined' ? window : globalThis);
