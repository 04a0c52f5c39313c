// libFuzzer target for receipts as the ledger and the spool read them back, and for the
// token counts read from an engine's answer. Any bytes read as a signed receipt give one
// or an error; one that is read writes out and reads back to itself, and its signature
// verifies the same both times. An input that begins with 'S' is the rest as a receipt
// signed with a fixed key: it verifies, and still does after the JSON round trip, so the
// canonical bytes rebuild exactly. One that begins with 'J' is a spool journal of signed
// receipts, opened and replayed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/json.h"
#include "receipt/attestation_codec.h"
#include "receipt/receipt.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// The journal's rewrite syncs the file to disk; in memory that costs nothing.
std::filesystem::path scratch() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

receipt::Attestation roundTrip(const receipt::Attestation& a) {
  receipt::Attestation back;
  if (!base::json::Decode(base::json::Canonical(a.ToJSON()), back)) std::abort();
  return back;
}

void journal(std::string_view bytes) {
  static const std::string dir =
      scratch() / ("receipt_fuzz." + std::to_string(getpid()));
  const std::string path = dir + "/receipts.spool";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(path, std::ios::binary) << bytes;
  auto opened = receipt::spool::Spool<receipt::Attestation>::Open(path);
  if (opened) {
    for (const auto& a : opened->values) (void)receipt::Verify(a);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)receipt::Usage(in);
  if (in.starts_with('J')) {
    journal(in.substr(1));
    return 0;
  }
  if (in.starts_with('S')) {
    static const std::string key = *base::crypto::Ed25519KeyFromSeed(std::string(32, '\x05'));
    receipt::Receipt r;
    if (!base::json::Decode(in.substr(1), r)) return 0;
    receipt::Attestation a = receipt::Attest(key, r);
    if (!receipt::Verify(a)) std::abort();
    receipt::Attestation back = roundTrip(a);
    if (!(back == a) || !receipt::Verify(back)) std::abort();
    return 0;
  }
  receipt::Attestation a;
  if (!base::json::Decode(in, a)) return 0;
  const bool verified = receipt::Verify(a);
  receipt::Attestation back = roundTrip(a);
  if (!(back == a) || receipt::Verify(back) != verified) std::abort();
  (void)a.receipt.Canonical();
  return 0;
}
