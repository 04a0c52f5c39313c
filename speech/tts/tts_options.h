// The command line of duvra-tts:
//   duvra-tts --model-dir DIR --port N [--threads N] [--provider cpu] [--max-chars 500]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace speech {

inline constexpr const char* kTtsUsage =
    "usage: duvra-tts --model-dir DIR --port N [--threads N] [--provider cpu] [--max-chars 500]\n";

// What -h prints after the usage line.
inline constexpr const char* kTtsModelFolder =
    "The model folder (a Kokoro voice model) holds model.onnx (or model.int8.onnx), voices.bin, tokens.txt,\n"
    "lexicon-zh.txt, lexicon-us-en.txt and the folders espeak-ng-data and dict. The server answers on\n"
    "127.0.0.1: POST /v1/audio/speech {\"input\": \"text\", \"voice\": 0, \"speed\": 1} returns a WAV.\n";

struct TtsOptions {
  std::string modelDir{};
  std::string provider = "cpu";
  int32_t port = 0;
  int32_t threads = 2;
  // Bytes of UTF-8 after the JSON escapes are decoded. Read as a signed number and held
  // unsigned, so a negative value is a limit nobody reaches.
  uint64_t maxChars = 500;
};

// Nothing when the command line (program name first) is not accepted.
std::optional<TtsOptions> ParseTtsOptions(const std::vector<std::string>& args);

}  // namespace speech
