// libFuzzer target for the signed client registry: any registry and signature texts give
// a registry or an error without a crash. An input that begins with 'S' is the rest as
// the registry's JSON, signed with a fixed release key, so that the reading of the
// content past the signature is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "client/registry/registry.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string key = *base::crypto::Ed25519KeyFromSeed(std::string(32, '\x03'));
  static const std::vector<std::string> pubs = {std::string(base::crypto::Ed25519PublicOf(key))};
  if (in.starts_with('S')) {
    std::string_view body = in.substr(1);
    auto reg = client::VerifyRegistryAny(pubs, base::Base64Encode(body),
                                         base::Base64Encode(*base::crypto::Ed25519Sign(key, body)));
    if (reg && reg->Serial <= 0) std::abort();
    return 0;
  }
  // Otherwise the two texts as they arrive, split at the first line feed.
  const size_t nl = in.find('\n');
  (void)client::VerifyRegistryAny(pubs, in.substr(0, nl), nl == std::string_view::npos ? "" : in.substr(nl + 1));
  return 0;
}
