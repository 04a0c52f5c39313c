// The sending side of end-to-end requests, written on an independent HPKE implementation
// (@hpke/core and its KEM modules) with the labels read from e2e/labels.json, as the chat
// page does. Reads {"labels": path, "steps": [...]} on standard input and writes the list
// of results. Byte strings are hex unless named base64. Steps:
//   {"op": "seal", "pub": {"kem", "key" (base64)}, "v", "ref", "model", "path", "body"}
//       -> {"envelope": JSON text, "key", "nonce", "commitment"}
//   {"op": "open", "kem", "sk", "envelope": JSON text, "model", "path"}
//       -> {"body", "key", "nonce"}
//   {"op": "frames", "v", "key", "nonce", "stream"} -> {"text"} or {"error"}
// Run with the test peers' folder as the working folder, the script given with -e.
import { createHash, webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { Aes128Gcm, Aes256Gcm, CipherSuite, HkdfSha256 } from '@hpke/core';
import { DhkemX25519HkdfSha256 } from '@hpke/dhkem-x25519';
import { XWing } from '@hpke/hybridkem-x-wing';

const input = JSON.parse(readFileSync(0, 'utf8'));
const labels = JSON.parse(readFileSync(input.labels, 'utf8'));
const utf8 = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));

function suiteOf(kem, v) {
  return new CipherSuite({
    kem: kem === 0x20 ? new DhkemX25519HkdfSha256() : new XWing(),
    kdf: new HkdfSha256(),
    aead: v === 2 ? new Aes256Gcm() : new Aes128Gcm(),
  });
}
const info = (v, ref) => cat(utf8(labels.info + v), [0], utf8(ref));
const aad = (ref, model, path) => cat(utf8(ref), [0], utf8(model), [0], utf8(path));
async function answerKeys(ctx, v) {
  return {
    key: hex(await ctx.export(utf8(labels.info + v + labels.responseKey), v === 2 ? 32 : 16)),
    nonce: hex(await ctx.export(utf8(labels.info + v + labels.responseNonce), 12)),
  };
}

async function seal(s) {
  const suite = suiteOf(s.pub.kem, s.v);
  const key = Buffer.from(s.pub.key, 'base64');
  const recipientPublicKey = await suite.kem.deserializePublicKey(Uint8Array.from(key));
  const sender = await suite.createSenderContext({ recipientPublicKey, info: info(s.v, s.ref) });
  const ct = await sender.seal(utf8(s.body), aad(s.ref, s.model, s.path));
  const envelope = JSON.stringify({ v: s.v, kem: s.pub.kem, ref: s.ref,
    enc: Buffer.from(sender.enc).toString('base64'), ct: Buffer.from(ct).toString('base64') });
  const kemBytes = [s.pub.kem >> 8, s.pub.kem & 0xff];
  const commitment = createHash('sha256').update(cat(utf8(labels.keyCommitment), [0], kemBytes, key)).digest('hex');
  return { envelope, commitment, ...(await answerKeys(sender, s.v)) };
}

async function open(s) {
  const env = JSON.parse(s.envelope);
  const suite = suiteOf(s.kem, env.v);
  const recipientKey = await suite.kem.deserializePrivateKey(unhex(s.sk));
  const r = await suite.createRecipientContext({
    recipientKey, enc: Uint8Array.from(Buffer.from(env.enc, 'base64')), info: info(env.v, env.ref) });
  const body = await r.open(Uint8Array.from(Buffer.from(env.ct, 'base64')), aad(env.ref, s.model, s.path));
  return { body: new TextDecoder().decode(body), ...(await answerKeys(r, env.v)) };
}

// Reads a framed answer as the page's Opener does.
async function frames(s) {
  const key = await webcrypto.subtle.importKey('raw', unhex(s.key), 'AES-GCM', false, ['decrypt']);
  const base = unhex(s.nonce);
  const stream = unhex(s.stream);
  let pos = 0, seq = 0n, text = '', done = false;
  while (pos < stream.length) {
    if (done) return { error: 'data after the final frame' };
    if (stream.length - pos < 5) return { error: 'the answer was cut short' };
    const flag = stream[pos];
    const n = new DataView(stream.buffer, stream.byteOffset + pos + 1, 4).getUint32(0);
    if (flag > 1 || n > 4194320) return { error: 'bad frame' };
    if (stream.length - pos - 5 < n) return { error: 'the answer was cut short' };
    const iv = Uint8Array.from(base);
    new DataView(iv.buffer).setBigUint64(4, new DataView(base.buffer, base.byteOffset + 4, 8).getBigUint64(0) ^ seq);
    try {
      const pt = await webcrypto.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: Uint8Array.of(flag) }, key,
        stream.subarray(pos + 5, pos + 5 + n));
      text += new TextDecoder().decode(pt);
    } catch {
      return { error: 'a part of the answer failed authentication' };
    }
    pos += 5 + n;
    seq += 1n;
    done = flag === 1;
  }
  return done ? { text } : { error: 'the answer was cut short' };
}

const ops = { seal, open, frames };
const results = [];
for (const step of input.steps) {
  try {
    results.push(await ops[step.op](step));
  } catch (e) {
    results.push({ error: String(e) });
  }
}
process.stdout.write(JSON.stringify(results));
