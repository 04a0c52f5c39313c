/*
 * Makes HPKE key pairs, writes and reads the public half as JSON, and opens request envelopes with
 * the private half. Opening checks the envelope's clear fields first, then sets up a receiver
 * context, decrypts the body and exports the answer keys from that same context, so the returned
 * sealer belongs to this one request.
 */
#include "e2e/keys.h"

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/crypto/hpke.h"
#include "base/encoding.h"
#include "e2e/labels.h"

namespace e2e {
namespace {

// The HPKE KEM of an identifier, or the refusal that names it.
base::Result<const base::crypto::HPKEKEM*> kemOf(uint16_t id) {
  const base::crypto::HPKEKEM* kem = base::crypto::HPKEKEMFor(id);
  if (kem == nullptr) return base::Errorf("e2e: KEM {:#x} is not supported", id);
  return kem;
}

}  // namespace

std::string PublicKey::Hash() const {
  // The KEM identifier is hashed too, 0x647a as the bytes 64 7a, so equal key bytes under two KEMs
  // give different commitments.
  std::string in(kKeyCommitmentLabel);
  in += '\0';
  in += char(KEM >> 8);
  in += char(KEM & 0xff);
  in += Key;
  return base::HexEncode(base::crypto::SHA256(in));
}

nlohmann::ordered_json PublicKey::ToJSON() const {
  nlohmann::ordered_json o;
  o["kem"] = KEM;
  o["key"] = base::json::Bytes(Key);
  return o;
}

void PublicKey::ReadJSON(const base::json::Reader& r) {
  // Read as 64 bits so that 65568 (0x10020) is reported instead of being cut down to 0x20. A
  // refused value leaves KEM unchanged.
  uint64_t kem = 0;
  if (r.get("kem", kem)) {
    if (kem > 0xffff) {
      r.member("kem").fail("not a 16-bit KEM identifier");
    } else {
      KEM = uint16_t(kem);
    }
  }
  r.getBytes("key", Key);
}

PrivateKey::~PrivateKey() { base::crypto::Wipe(key_); }

base::Result<GeneratedKey> GenerateKey(uint16_t id) {
  auto kem = kemOf(id);
  if (!kem) return kem.error();
  base::crypto::HPKEKeyPair kp = (*kem)->GenerateKeyPair();
  GeneratedKey out{PrivateKey(id, std::move(kp.privateKey)), PublicKey{id, std::move(kp.publicKey)}};
  return out;
}

base::Result<OpenedRequest> PrivateKey::OpenRequest(std::string_view model, std::string_view path,
                                                    const Envelope& env) const {
  // The size limit is applied before any key operation or decryption is spent on the envelope.
  if ((env.V != 1 && env.V != 2) || env.KEM != kem_ || env.CT.size() > kMaxCiphertext) return ErrNotAccepted;
  auto suite = SuiteFor(env.V);
  if (!suite) return suite.error();
  if (auto kem = kemOf(kem_); !kem) return kem.error();
  base::crypto::HPKESuite hpke{kem_, base::crypto::kHPKEKDFSHA256, suite->aead};
  auto ctx = base::crypto::HPKESetupBaseReceiver(hpke, env.Enc, key_, InfoFor(env.V, env.Ref));
  if (!ctx) return ErrCannotDecrypt;
  auto body = ctx->Open(RequestAAD(env.Ref, model, path), env.CT);
  if (!body) return ErrCannotDecrypt;
  auto keys = ResponseKeysFor(*ctx, env.V);
  if (!keys) return keys.error();
  return OpenedRequest{std::move(*body), ResponseSealer(std::move(*keys))};
}

}  // namespace e2e
