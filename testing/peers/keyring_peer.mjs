// The task keyring's sealing built from WebCrypto alone, as the hive pages build it in the
// browser. Reads {"master","agent","label","plaintext","sealed"} (bytes in hex) on standard
// input and writes {"sealed": <plaintext sealed here>, "opened": <"sealed" opened here>}.
const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const text = (s) => new TextEncoder().encode(s);
const join = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const req = JSON.parse(Buffer.concat(chunks).toString());
const subtle = globalThis.crypto.subtle;

const master = await subtle.importKey('raw', bytes(req.master), 'HKDF', false, ['deriveBits']);
const derive = (info) =>
  subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: text(info) }, master, 256);
const sealKey = await subtle.importKey('raw', await derive('tembra seal ' + req.agent), 'AES-GCM', false,
  ['encrypt', 'decrypt']);
const nonceKey = await subtle.importKey('raw', await derive('tembra nonce ' + req.agent),
  { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
const aad = join(text(req.agent), new Uint8Array([0]), text(req.label));

const plaintext = bytes(req.plaintext);
const mac = new Uint8Array(await subtle.sign('HMAC', nonceKey, join(text(req.label), new Uint8Array([0]), plaintext)));
const nonce = mac.slice(0, 12);
const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad }, sealKey, plaintext));

const sealed = bytes(req.sealed);
const opened = await subtle.decrypt({ name: 'AES-GCM', iv: sealed.slice(0, 12), additionalData: aad }, sealKey,
  sealed.slice(12));

process.stdout.write(JSON.stringify({ sealed: hex(join(nonce, ct)), opened: hex(opened) }));
