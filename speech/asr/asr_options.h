// The command line of duvra-asr:
//   duvra-asr --model-dir DIR --port N [--threads N] [--provider cpu] [--max-mb 100]
//             [--max-total-len 2048] [--max-new-tokens 1024]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace speech {

inline constexpr const char* kAsrUsage =
    "usage: duvra-asr --model-dir DIR --port N [--threads N] [--provider cpu] [--max-mb 100] [--max-total-len 2048] "
    "[--max-new-tokens 1024]\n";

// What -h prints after the usage line.
inline constexpr const char* kAsrModelFolder =
    "The model folder (a Qwen3-ASR model) holds conv_frontend.onnx, encoder.int8.onnx, decoder.int8.onnx\n"
    "and tokenizer/vocab.json. The server answers on 127.0.0.1: POST /v1/audio/transcriptions with a\n"
    "multipart form whose \"file\" part is a 16 kHz WAV returns {\"text\": ...}.\n";

struct AsrOptions {
  std::string modelDir{};
  std::string provider = "cpu";
  int32_t port = 0;
  int32_t threads = 4;
  // The request-body limit in MiB; read as a signed number and held unsigned.
  uint64_t maxMb = 100;
  int32_t maxTotalLen = 2048;
  int32_t maxNewTokens = 1024;
};

// Nothing when the command line (program name first) is not accepted.
std::optional<AsrOptions> ParseAsrOptions(const std::vector<std::string>& args);

}  // namespace speech
