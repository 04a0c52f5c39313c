/*
 * Turns the argument list into an AsrOptions, or into nothing when a pair or a resulting value is
 * unacceptable.
 */
#include "speech/asr/asr_options.h"

#include "speech/options.h"

namespace speech {

std::optional<AsrOptions> ParseAsrOptions(const std::vector<std::string>& args) {
  AsrOptions o;
  // Each handler writes straight into `o`, so an option that is not given keeps its default.
  const OptionWord words[] = {
      {"--model-dir", [&](std::string_view v) { o.modelDir = v; }},
      {"--provider", [&](std::string_view v) { o.provider = v; }},
      {"--port", [&](std::string_view v) { o.port = LenientInt32(v); }},
      {"--threads", [&](std::string_view v) { o.threads = LenientInt32(v); }},
      {"--max-mb", [&](std::string_view v) { o.maxMb = uint64_t(LenientInt64(v)); }},
      {"--max-total-len", [&](std::string_view v) { o.maxTotalLen = LenientInt32(v); }},
      {"--max-new-tokens", [&](std::string_view v) { o.maxNewTokens = LenientInt32(v); }},
  };
  if (!ReadOptionPairs(args, words)) return std::nullopt;
  // The defaults for the folder (empty) and the port (0) fail here, which makes both options
  // mandatory.
  if (o.modelDir.empty() || o.port <= 0 || o.threads <= 0 || o.maxMb == 0 || o.maxTotalLen <= 0 ||
      o.maxNewTokens <= 0) {
    return std::nullopt;
  }
  return o;
}

}  // namespace speech
