// Test support: the sending side of an envelope on our own HPKE, for tests of the node's
// side. (The chat page is the real sender; the cross-tests use an independent one.)
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/hpke.h"
#include "e2e/envelope.h"
#include "e2e/keys.h"
#include "e2e/response.h"

namespace e2e {

struct Sent {
  Envelope envelope;
  ResponseKeys keys;  // what the sender reads the answer with
};

inline base::Result<Sent> SealForTest(const PublicKey& pub, int version, std::string_view ref,
                                      std::string_view model, std::string_view path, std::string_view body) {
  auto suite = SuiteFor(version);
  if (!suite) return suite.error();
  base::crypto::HPKESuite hpke{pub.KEM, base::crypto::kHPKEKDFSHA256, suite->aead};
  auto s = base::crypto::HPKESetupBaseSender(hpke, pub.Key, InfoFor(version, ref));
  if (!s) return s.error();
  auto ct = s->context.Seal(RequestAAD(ref, model, path), body);
  if (!ct) return ct.error();
  auto keys = ResponseKeysFor(s->context, version);
  if (!keys) return keys.error();
  return Sent{Envelope{version, pub.KEM, std::string(ref), std::move(s->enc), std::move(*ct)}, std::move(*keys)};
}

}  // namespace e2e
