/*
 * Turns the command line into a TtsOptions record: each known word writes its own field, and the
 * finished record is checked once at the end.
 */
#include "speech/tts/tts_options.h"

#include "speech/options.h"

namespace speech {

std::optional<TtsOptions> ParseTtsOptions(const std::vector<std::string>& args) {
  TtsOptions o;
  const OptionWord words[] = {
      {"--model-dir", [&](std::string_view v) { o.modelDir = v; }},
      {"--provider", [&](std::string_view v) { o.provider = v; }},
      {"--port", [&](std::string_view v) { o.port = LenientInt32(v); }},
      {"--threads", [&](std::string_view v) { o.threads = LenientInt32(v); }},
      {"--max-chars", [&](std::string_view v) { o.maxChars = uint64_t(LenientInt64(v)); }},
  };
  if (!ReadOptionPairs(args, words)) return std::nullopt;
  // Text without digits reads as 0, so "--port abc" is refused here just like a port left out.
  if (o.modelDir.empty() || o.port <= 0 || o.threads <= 0 || o.maxChars == 0) return std::nullopt;
  return o;
}

}  // namespace speech
