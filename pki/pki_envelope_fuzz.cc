// libFuzzer target for the signed node envelope: any bytes read as an envelope give an
// envelope or an error, and an envelope opens or fails without a crash. An input that
// begins with 'S' is the rest as a JSON body, sealed with a fixed key: the sealed envelope
// travels as JSON and opens to the signer's ID with its body bytes unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/json.h"
#include "pki/envelope.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

const base::Time kNow = base::Time::Unix(1800000000);

// Whatever the body holds, read member by member.
struct anyBody {
  void ReadJSON(const base::json::Reader& r) {
    for (size_t i = 0; i < r.size(); ++i) {
      base::json::Raw raw;
      (void)r.memberAt(i).read(raw);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.starts_with('S')) {
    static const std::string key = *base::crypto::Ed25519KeyFromSeed(std::string(32, '\x07'));
    auto value = base::json::Parse(in.substr(1));
    if (!value) return 0;
    pki::Envelope env;
    if (!pki::seal(key, *value, kNow, env)) return 0;
    pki::Envelope back;
    if (!base::json::Decode(base::json::Canonical(env.ToJSON()), back)) std::abort();
    if (back.body.bytes() != env.body.bytes()) std::abort();
    auto id = pki::openSigned(kNow, base::kMinute, back);
    if (!id) std::abort();
    anyBody body;
    (void)pki::open(kNow, base::kMinute, &body, back);
    return 0;
  }
  pki::Envelope env;
  if (!base::json::Decode(in, env)) return 0;
  (void)pki::signedBytes(env.body.bytes(), env.signedAt);
  anyBody body;
  (void)pki::open(kNow, base::kMinute, &body, env);
  (void)base::json::Canonical(env.ToJSON());
  return 0;
}
