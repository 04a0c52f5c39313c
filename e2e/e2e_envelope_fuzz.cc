// libFuzzer target for request envelopes: any bytes read as an envelope give one or an
// error, and opening it with the node's key fails cleanly. An input that begins with 'S'
// is a version byte, a byte that picks one byte of the sealed envelope to change (0: none)
// and the body: the body is sealed to the fixed key, the envelope travels as JSON and
// opens to the same body, or, changed, does not open at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto/hpke.h"
#include "base/json.h"
#include "e2e/envelope.h"
#include "e2e/keys.h"
#include "e2e/test_sender.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

const e2e::GeneratedKey& nodeKey() {
  static const e2e::GeneratedKey k = *e2e::GenerateKey(base::crypto::kHPKEKEMX25519);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& key = nodeKey();
  if (in.size() >= 3 && in[0] == 'S') {
    const int version = 1 + (data[1] & 1);
    const size_t change = data[2];
    std::string_view body = in.substr(3);
    auto sent = e2e::SealForTest(key.pub, version, "ref-1", "m", "/v1/chat/completions", body);
    if (!sent) std::abort();
    e2e::Envelope env;
    if (!base::json::Decode(base::json::Canonical(sent->envelope.ToJSON()), env)) std::abort();
    if (change != 0) {
      std::string& where = change % 2 ? env.CT : env.Enc;
      if (where.empty()) return 0;
      where[change % where.size()] ^= char(1 + change / 2 % 255);
      if (key.priv.OpenRequest("m", "/v1/chat/completions", env)) std::abort();
      return 0;
    }
    auto opened = key.priv.OpenRequest("m", "/v1/chat/completions", env);
    if (!opened || opened->body != body) std::abort();
    // Another model or path than the one sealed for does not open.
    if (key.priv.OpenRequest("m2", "/v1/chat/completions", env)) std::abort();
    return 0;
  }
  e2e::Envelope env;
  if (!base::json::Decode(in, env)) return 0;
  (void)e2e::EncID(env);
  (void)e2e::SuiteFor(env.V);
  (void)e2e::InfoFor(env.V, env.Ref);
  (void)key.priv.OpenRequest("m", "/v1/chat/completions", env);
  return 0;
}
