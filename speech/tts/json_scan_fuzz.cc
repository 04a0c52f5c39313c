// libFuzzer target for the speech route's scanners of its request body: any body gives a
// member's text or none and a number or the fallback, never a crash or a read past the
// body; no escape decodes to more bytes than it takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speech/tts/json_scan.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"input", "voice", "model", ""}) {
    auto text = speech::JsonStringField(in, name);
    if (text && text->size() > in.size()) std::abort();
  }
  (void)speech::JsonNumberField(in, "speed", 1.0);
  (void)speech::JsonNumberField(in, "voice", 0);
  return 0;
}
