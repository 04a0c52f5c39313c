// Writes kem_kat.json, the ML-KEM-768 and X-Wing known answers of an independent
// implementation (@noble/post-quantum), from inputs that anyone can derive again.
// Run once from the installed test peers and commit the output:
//   scripts/install-test-peers build
//   (cd build/peers && node --input-type=module < ../../base/crypto/testdata/make_kem_kat.mjs) \
//     > base/crypto/testdata/kem_kat.json
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { XWing } from '@noble/post-quantum/hybrid.js';
import { sha3_256, shake128 } from '@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
const input = (name, i, len) => shake128(new TextEncoder().encode(`${name} ${i}`), { dkLen: len });
// The peer may wipe the randomness it is given, so it gets copies.
const copy = (b) => Uint8Array.from(b);
const flip = (ct, at) => { const c = Uint8Array.from(ct); c[at] ^= 1; return c; };

const mlkem = [];
for (let i = 0; i < 8; i++) {
  const seed = input('ml-kem-768 seed', i, 64);
  const m = input('ml-kem-768 m', i, 32);
  const { publicKey, secretKey } = ml_kem768.keygen(copy(seed));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, copy(m));
  const at = (i * 137) % cipherText.length;
  mlkem.push({
    seed: hex(seed), m: hex(m),
    ek_sha3: hex(sha3_256(publicKey)), dk_sha3: hex(sha3_256(secretKey)),
    ct_sha3: hex(sha3_256(cipherText)), ss: hex(sharedSecret),
    flip_at: at, ss_flipped: hex(ml_kem768.decapsulate(flip(cipherText, at), secretKey)),
  });
}

const xwing = [];
for (let i = 0; i < 4; i++) {
  const sk = input('x-wing sk', i, 32);
  const eseed = input('x-wing eseed', i, 64);
  const { publicKey } = XWing.keygen(copy(sk));
  const { cipherText, sharedSecret } = XWing.encapsulate(publicKey, copy(eseed));
  const at = i % 2 === 0 ? 7 * i : 1088 + 5 * i;  // in the ML-KEM part, then in the X25519 share
  xwing.push({
    sk: hex(sk), eseed: hex(eseed),
    pk_sha3: hex(sha3_256(publicKey)), ct_sha3: hex(sha3_256(cipherText)), ss: hex(sharedSecret),
    flip_at: at, ss_flipped: hex(XWing.decapsulate(flip(cipherText, at), copy(sk))),
  });
}

process.stdout.write(JSON.stringify({ source: '@noble/post-quantum 0.5.4', mlkem768: mlkem, xwing }, null, 1) + '\n');
