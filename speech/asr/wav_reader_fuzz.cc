// libFuzzer target for the WAV reader of duvra-asr: any file gives mono audio or an error
// text, never a crash or a read past the file; accepted audio has a rate and at most one
// sample per frame the file can hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speech/asr/wav_reader.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  speech::MonoAudio audio;
  const std::string err = speech::ReadWavChunks(in, audio);
  if (err.empty()) {
    if (audio.sampleRate <= 0) std::abort();
    if (audio.samples.size() > size / 2) std::abort();
  }
  return 0;
}
