// A key pair from node:crypto whose KeyObjects can be exported as JWK at any time.
//
// Node 20's generateKeyPairSync hands back KeyObjects that share a lock with the key
// generation job. A JWK export holds that lock while it makes JavaScript objects; when a
// garbage collection then frees the finished job, the job's destructor takes the same lock
// and the process hangs for good. Keys read back from their DER bytes have locks of their own.
import crypto from 'node:crypto';

export function generateKeyPair(type, options = {}) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync(type, {
    ...options,
    publicKeyEncoding: { type: 'spki', format: 'der' },
    privateKeyEncoding: { type: 'pkcs8', format: 'der' },
  });
  return {
    publicKey: crypto.createPublicKey({ key: publicKey, format: 'der', type: 'spki' }),
    privateKey: crypto.createPrivateKey({ key: privateKey, format: 'der', type: 'pkcs8' }),
  };
}
