// The independent HPKE side of the cross-tests (@hpke/core with @hpke/dhkem-x25519 and
// @hpke/hybridkem-x-wing). Reads a JSON list of steps on standard input and writes the
// list of their results; byte strings are hex. Steps:
//   {"op": "keygen", "kem"}                                   -> {"sk", "pk"}
//   {"op": "seal", "kem", "aead", "pk", "info", "aad", "pt", "exports": [[ctx, len]...]}
//                                                             -> {"enc", "ct", "exports"}
//   {"op": "open", "kem", "aead", "sk", "enc", "info", "aad", "ct", "exports"}
//                                                             -> {"pt", "exports"}
// Run with the test peers' folder as the working folder, the script given with -e.
import { readFileSync } from 'node:fs';
import { Aes128Gcm, Aes256Gcm, CipherSuite, HkdfSha256 } from '@hpke/core';
import { DhkemX25519HkdfSha256 } from '@hpke/dhkem-x25519';
import { XWing } from '@hpke/hybridkem-x-wing';

const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');

function suiteOf(step) {
  const kem = { 0x20: () => new DhkemX25519HkdfSha256(), 0x647a: () => new XWing() }[step.kem];
  const aead = { 1: () => new Aes128Gcm(), 2: () => new Aes256Gcm() }[step.aead ?? 1];
  return new CipherSuite({ kem: kem(), kdf: new HkdfSha256(), aead: aead() });
}

async function exportsOf(ctx, list) {
  const out = [];
  for (const [context, len] of list ?? []) out.push(hex(await ctx.export(bytes(context), len)));
  return out;
}

async function run(step) {
  const suite = suiteOf(step);
  switch (step.op) {
    case 'keygen': {
      const kp = await suite.kem.generateKeyPair();
      return { sk: hex(await suite.kem.serializePrivateKey(kp.privateKey)),
               pk: hex(await suite.kem.serializePublicKey(kp.publicKey)) };
    }
    case 'seal': {
      const recipientPublicKey = await suite.kem.deserializePublicKey(bytes(step.pk));
      const s = await suite.createSenderContext({ recipientPublicKey, info: bytes(step.info) });
      const ct = await s.seal(bytes(step.pt), bytes(step.aad));
      return { enc: hex(s.enc), ct: hex(ct), exports: await exportsOf(s, step.exports) };
    }
    case 'open': {
      const recipientKey = await suite.kem.deserializePrivateKey(bytes(step.sk));
      const r = await suite.createRecipientContext({ recipientKey, enc: bytes(step.enc), info: bytes(step.info) });
      const pt = await r.open(bytes(step.ct), bytes(step.aad));
      return { pt: hex(pt), exports: await exportsOf(r, step.exports) };
    }
  }
  throw new Error(`unknown step ${step.op}`);
}

const results = [];
for (const step of JSON.parse(readFileSync(0, 'utf8'))) {
  try {
    results.push(await run(step));
  } catch (e) {
    results.push({ error: String(e) });
  }
}
process.stdout.write(JSON.stringify(results));
