// The other side of sealed envelopes, written on independent implementations: version 1 on
// WebCrypto alone (ECDH P-256, HKDF-SHA256, AES-256-GCM), as the hive pages' script does in
// a browser, and version 2 on @noble/curves' X25519 and @noble/post-quantum's ML-KEM-768
// with WebCrypto's HKDF and AES-GCM. Reads a list of steps on standard input and writes the
// list of results; byte strings are hex, the version-1 public key is unpadded base64url.
//   {"op": "keygen1"} -> {"pub", "jwk"}
//   {"op": "seal1", "pub", "pt", "aad"} -> {"env"}
//   {"op": "open1", "jwk", "env", "aad"} -> {"pt"} or {"error"}
//   {"op": "keygen2"} -> {"pub", "xsk", "ksk"}
//   {"op": "seal2", "pub", "pt", "aad"} -> {"env"}
//   {"op": "open2", "xsk", "ksk", "env", "aad"} -> {"pt"} or {"error"}
// Run with the test peers' folder as the working folder, the script given with -e.
import { readFileSync } from 'node:fs';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const subtle = globalThis.crypto.subtle;
const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));
const utf8 = (s) => new TextEncoder().encode(s);
const ecdh = { name: 'ECDH', namedCurve: 'P-256' };

async function hkdf(ikm, salt, info) {
  const base = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: utf8(info) }, base, 256);
  return subtle.importKey('raw', bits, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

async function v1Key(privateKey, peerRaw, salt) {
  const peer = await subtle.importKey('raw', peerRaw, ecdh, false, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, privateKey, 256);
  return hkdf(shared, salt, 'hive-seal-v1');
}

async function v2Key(xss, kss, epk, ct) {
  const salt = await subtle.digest('SHA-256', cat(utf8('tembra-pqc-v2-salt'), [0], epk, ct));
  return hkdf(cat(xss, kss), new Uint8Array(salt), 'tembra-hybrid-x25519-mlkem768-aes256gcm');
}

const ops = {
  async keygen1() {
    const pair = await subtle.generateKey(ecdh, true, ['deriveBits']);
    const pub = Buffer.from(await subtle.exportKey('raw', pair.publicKey)).toString('base64url');
    return { pub, jwk: await subtle.exportKey('jwk', pair.privateKey) };
  },
  async seal1(s) {
    const recipient = Uint8Array.from(Buffer.from(s.pub, 'base64url'));
    const eph = await subtle.generateKey(ecdh, true, ['deriveBits']);
    const ephRaw = new Uint8Array(await subtle.exportKey('raw', eph.publicKey));
    const key = await v1Key(eph.privateKey, recipient, cat(ephRaw, recipient));
    const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
    const ct = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: unhex(s.aad) }, key, unhex(s.pt));
    return { env: hex(cat([1], ephRaw, iv, new Uint8Array(ct))) };
  },
  async open1(s) {
    const env = unhex(s.env);
    const own = await subtle.importKey('jwk', s.jwk, ecdh, true, ['deriveBits']);
    const { d, ...pubJwk } = s.jwk;
    const ownPub = await subtle.importKey('jwk', pubJwk, ecdh, true, []);
    const ownRaw = new Uint8Array(await subtle.exportKey('raw', ownPub));
    const ephRaw = env.slice(1, 66);
    const key = await v1Key(own, ephRaw, cat(ephRaw, ownRaw));
    const pt = await subtle.decrypt({ name: 'AES-GCM', iv: env.slice(66, 78), additionalData: unhex(s.aad) }, key,
      env.slice(78));
    return { pt: hex(pt) };
  },
  async keygen2() {
    const x = x25519.keygen();
    const k = ml_kem768.keygen();
    return { pub: hex(cat(x.publicKey, k.publicKey)), xsk: hex(x.secretKey), ksk: hex(k.secretKey) };
  },
  async seal2(s) {
    const pub = unhex(s.pub);
    const eph = x25519.keygen();
    const xss = x25519.getSharedSecret(eph.secretKey, pub.slice(0, 32));
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(pub.slice(32));
    const key = await v2Key(xss, sharedSecret, eph.publicKey, cipherText);
    const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
    const ct = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: unhex(s.aad) }, key, unhex(s.pt));
    return { env: hex(cat([2], eph.publicKey, cipherText, iv, new Uint8Array(ct))) };
  },
  async open2(s) {
    const env = unhex(s.env);
    const epk = env.slice(1, 33), ct = env.slice(33, 1121);
    const xss = x25519.getSharedSecret(unhex(s.xsk), epk);
    const kss = ml_kem768.decapsulate(ct, unhex(s.ksk));
    const key = await v2Key(xss, kss, epk, ct);
    const pt = await subtle.decrypt({ name: 'AES-GCM', iv: env.slice(1121, 1133), additionalData: unhex(s.aad) }, key,
      env.slice(1133));
    return { pt: hex(pt) };
  },
};

const out = [];
for (const step of JSON.parse(readFileSync(0, 'utf8'))) {
  try {
    out.push(await ops[step.op](step));
  } catch (e) {
    out.push({ error: String(e && e.message || e) });
  }
}
process.stdout.write(JSON.stringify(out));
