// libFuzzer target for signed documents: any bytes read as a signed document give one or
// an error, and checking it against a fixed authority fails cleanly. An input that begins
// with 'S' is the rest as a manifest body signed by that authority: the document travels
// as JSON unchanged, and verifies to the manifest the body decodes to, whose own body
// decodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "artifact/manifest.h"
#include "artifact/signed.h"
#include "base/json.h"
#include "pki/ca.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

const pki::CA& authority() {
  static const std::shared_ptr<const pki::CA> ca = [] {
    std::string dir = std::filesystem::temp_directory_path() / ("signed_fuzz." + std::to_string(getpid()));
    auto made = pki::LoadOrCreateCA(dir);
    if (!made) std::abort();
    std::filesystem::remove_all(dir);
    return *made;
  }();
  return *ca;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const pki::CA& ca = authority();
  if (in.starts_with('S')) {
    artifact::Signed s{.Body = std::string(in.substr(1)), .Signature = *ca.Sign(in.substr(1))};
    artifact::Signed back;
    if (!base::json::Decode(base::json::Canonical(s.ToJSON()), back) || !(back == s)) std::abort();
    artifact::Manifest want;
    const bool decodes = bool(base::json::Decode(s.Body, want));
    auto m = artifact::Verify(back, ca.PEM);
    if (bool(m) != decodes || (m && !(*m == want))) std::abort();
    if (m) {
      artifact::Manifest again;
      if (!base::json::Decode(m->Body(), again) || !(again == *m)) std::abort();
      (void)m->String();
    }
    return 0;
  }
  artifact::Signed s;
  if (!base::json::Decode(in, s)) return 0;
  (void)artifact::Verify(s, ca.PEM);
  return 0;
}
