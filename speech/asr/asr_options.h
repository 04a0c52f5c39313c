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
