/*
 * Decodes picture and video requests into records, interprets their size and seed, and writes the
 * JSON answers of the fronts. Both writers set the content type before WriteHeader, because
 * headers go out with the status. Bodies are written in canonical form and end with a line feed.
 */
#include "garnock/node/engines/openai_front.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/json.h"

namespace garnock {

void ImageRequest::ReadJSON(const base::json::Reader& r) {
  r.get("model", Model);
  r.get("prompt", Prompt);
  r.get("n", N);
  r.get("size", Size);
  r.get("seed", Seed);
  r.get("steps", Steps);
}

void VideoRequest::ReadJSON(const base::json::Reader& r) {
  r.get("model", Model);
  r.get("prompt", Prompt);
  r.get("seconds", Seconds);
  r.get("size", Size);
  r.get("seed", Seed);
  r.get("steps", Steps);
}

uint64_t randomSeed(std::optional<int64_t> seed) {
  constexpr uint64_t kMask = 9007199254740991;  // 2^53 - 1
  // A negative seed wraps first: -1 becomes 2^64 - 1 and is masked to 2^53 - 1, so it still gives
  // the same result every time.
  if (seed) return uint64_t(*seed) & kMask;
  std::string b = base::crypto::RandomBytes(8);
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v & kMask;
}

namespace {
bool readInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "64px" stops at "p" and is refused, as is a number too large
  // for int64_t.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool parseSize(std::string_view size, int64_t& width, int64_t& height) {
  size_t x = size.find('x');
  if (x == std::string_view::npos) return false;
  // For "64x72x1" the right side is "72x1" and fails, yet width already holds 64, so use the
  // outputs only after true.
  return readInt(size.substr(0, x), width) && readInt(size.substr(x + 1), height);
}

void openAIErr(base::http::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::ordered_json body = {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::Canonical(body) + "\n");
}

void writeFrontJSON(base::http::ResponseWriter& w, const nlohmann::ordered_json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::Canonical(value) + "\n");
}

}  // namespace garnock
