// The tokenizer fingerprint of a model behind an OpenAI-compatible chat API: for each of
// six fixed probes, how many prompt tokens its payload adds to a minimal chat request, as
// the upstream counts them. The numbers depend on the tokenizer alone, so they tell
// tokenizer families apart.
//
//   base::http::Client http({.timeout = base::kSecond * 120});
//   auto fp = measureFingerprint(ctx, http, "https://api.example.com/v1", key, "m");
//   // {"cjk": 17, "code": 21, "digits": 14, ...}
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace garnock {

struct probePair {
  std::string_view name;
  std::string_view base;   // the probe's first word with its colon
  std::string_view probe;  // the base, a blank and the payload
};

// In the order they are measured.
extern const std::array<probePair, 6> kProbePairs;

// Twelve calls, the base then the probe of each pair; the first failure ends it as
// "pair <name>: <failure>".
base::Result<std::map<std::string, int64_t>> measureFingerprint(const base::Context& ctx, base::http::Client& http,
                                                                std::string_view upstream, std::string_view key,
                                                                std::string_view model);

}  // namespace garnock
