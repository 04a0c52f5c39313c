/*
 * Turns each -model value into one entry of the list that the provider announces and looks names
 * up in. A value is read from its right end, because the upstream ID may itself hold colons; a
 * value that does not fit is refused and adds nothing.
 */
#include "garnock/apishare/models.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strconv.h"
#include "base/strings.h"

namespace garnock {
namespace {

// A whole number in decimal with an optional sign, that fits 64 bits.
bool wholeNumber(std::string_view s, int64_t* out = nullptr) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  // std::from_chars takes a minus but no plus, so one plus is removed by hand: "+4" is 4, while
  // "++4" and "+-4" are refused.
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (out != nullptr) *out = n;
  return true;
}

}  // namespace

base::Result<void> multiModel::Set(std::string_view text) {
  const std::string wantForm = fmt::format("-model {}: want name=upstream-id:tier[:family]", base::Quote(text));
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return base::Error(wantForm);
  std::vector<std::string_view> parts = base::Split(text.substr(eq + 1), ":");
  std::string family;
  // A number in the last place but one marks the last part as the family. org/m:beta:4:llama has 4
  // there, so llama is the family; in org/m:beta:4 that place holds beta, so there is none.
  if (parts.size() >= 3 && wholeNumber(parts[parts.size() - 2])) {
    family = std::string(parts.back());
    parts.pop_back();
  }
  if (parts.size() <= 1) return base::Error(wantForm);
  int64_t tier = 0;
  if (!wholeNumber(parts.back(), &tier) || tier < 1 || tier > 4) {
    return base::Errorf("-model {}: the tier is 1 to 4", base::Quote(text));
  }
  parts.pop_back();
  std::string upstream;
  // Puts back the colons the split took out: org/m and beta become org/m:beta again.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) upstream += ':';
    upstream += parts[i];
  }
  models.push_back({.Name = std::string(text.substr(0, eq)), .Upstream = upstream, .Tier = tier, .Family = family});
  return base::Ok();
}

}  // namespace garnock
