/*
 * Parses text that may not be JSON into nlohmann values, giving a discarded value instead of a
 * syntax exception. A bracket count runs first, so over-deep text never reaches the parser; two
 * templates then do the work for both the sorted and the ordered kind.
 */
#include "base/json_loose.h"

#include <sstream>

#include <nlohmann/json.hpp>

namespace base::json {

bool NestedWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not end the string.
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

namespace {

template <typename J>
J parseLoose(std::string_view text) {
  if (!NestedWithin(text, kLooseDepth)) return J(J::value_t::discarded);
  // No callback, and false turns exceptions off.
  return J::parse(text, nullptr, false);
}

template <typename J>
J parseLooseFirst(std::string_view text) {
  // The first value is a prefix of the text, so the count over the whole text bounds its nesting.
  if (!NestedWithin(text, kLooseDepth)) return J(J::value_t::discarded);
  // Streaming stops after one value, where parse would refuse what follows; it reports errors by
  // throwing.
  std::istringstream in{std::string(text)};
  J value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return J(J::value_t::discarded);
  }
  return value;
}

}  // namespace

nlohmann::json ParseLoose(std::string_view text) { return parseLoose<nlohmann::json>(text); }

nlohmann::ordered_json ParseLooseOrdered(std::string_view text) { return parseLoose<nlohmann::ordered_json>(text); }

nlohmann::json ParseLooseFirst(std::string_view text) { return parseLooseFirst<nlohmann::json>(text); }

nlohmann::ordered_json ParseLooseFirstOrdered(std::string_view text) {
  return parseLooseFirst<nlohmann::ordered_json>(text);
}

}  // namespace base::json
