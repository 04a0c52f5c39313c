// libFuzzer target for the reflector's answers as the direct path reads them: any datagram
// is a you-are answer to our nonce or not, and one that is gives the address field as it
// stood in the datagram.
//
// Input: the 16 hexadecimal characters of the nonce asked with, then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/direct.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 16) return 0;
  const std::string nonce(in.substr(0, 16));
  std::string_view datagram = in.substr(16);
  auto addr = relay::youAreAnswer(datagram, nonce);
  if (addr && (addr->empty() || datagram.find(*addr) == std::string_view::npos)) std::abort();
  (void)relay::whoQuery(nonce);
  auto cands = relay::candidateList(addr, {"10.0.0.2", "169.254.3.4", "10.0.0.2"}, 4433);
  if (addr && (cands.empty() || cands[0] != *addr)) std::abort();
  return 0;
}
