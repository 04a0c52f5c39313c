// libFuzzer target for the relay line protocol as an offer reads it: any bytes from the
// relay give one line (or an error) of at most the limit, which asks for a pairing, a
// punch with the gateway's candidates, or refuses the offer; nothing past the line's end
// is taken from the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "relay/listener.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  auto line = relay::readLineFrom(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        if (at == in.size()) return base::Error("end of stream");
        n = std::min(n, in.size() - at);
        std::copy_n(in.data() + at, n, buf);
        at += n;
        return n;
      },
      relay::kRelayLineLimit);
  const size_t nl = in.find('\n');
  if (!line) {
    if (nl != std::string_view::npos && nl < relay::kRelayLineLimit) std::abort();
    return 0;
  }
  if (nl == std::string_view::npos || at != nl + 1 || *line != in.substr(0, nl)) std::abort();
  relay::relayLine asked = relay::readRelayLine(*line);
  switch (asked.what) {
    case relay::relayLine::go:
      if (*line != "GO") std::abort();
      break;
    case relay::relayLine::punch:
      for (std::string_view c : base::Split(asked.text, ",")) (void)base::TrimSpace(c);
      break;
    case relay::relayLine::refused:
      if (asked.text != *line) std::abort();
      break;
  }
  return 0;
}
