#include "garnock/node/cap_answer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The value as a generic map holds it: every number a double, every object's members in
// name order. False for a number that has no double (it would not decode into one).
bool generic(ordered_json& j) {
  if (j.is_number()) {
    const double d = j.get<double>();
    if (!std::isfinite(d)) return false;
    j = d;
  } else if (j.is_array()) {
    for (auto& e : j) {
      if (!generic(e)) return false;
    }
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (!generic(v)) return false;
    }
    j = base::json::SortedObject(std::move(j));
  }
  return true;
}

// Whether a member's value is a positive number whose integer part is within `n`.
bool within(const ordered_json& v, int64_t n) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return d > 0 && std::trunc(d) <= double(n);
}

}  // namespace

std::optional<std::string> capAnswer(std::string_view body, std::string_view maxTokens) {
  auto n = decimal(maxTokens);
  if (!n || *n <= 0) return std::string(body);
  // generic() recurses once a level on a server thread: the loose bound fits its stack. An
  // engine reads deeper bodies and infinite numbers, and with them a max_tokens that was
  // never capped, so such a body is refused rather than passed on.
  if (!base::json::NestedWithin(body, base::json::kLooseDepth)) return std::nullopt;
  ordered_json m = base::json::ParseLooseOrdered(body);
  if (!m.is_object()) return std::string(body);
  if (!generic(m)) return std::nullopt;
  if (!m.contains("max_tokens") || !within(m["max_tokens"], *n)) m["max_tokens"] = double(*n);
  if (m.contains("max_completion_tokens") && m["max_completion_tokens"].is_number() &&
      !within(m["max_completion_tokens"], *n)) {
    m["max_completion_tokens"] = double(*n);
  }
  return base::json::Canonical(base::json::SortedObject(std::move(m)));
}

}  // namespace garnock
