/*
 * Cleans notification texts and limits how many go out. notifyText works on its arguments alone,
 * while allow() keeps recent send times behind a mutex, so request threads can share one notifier.
 */
#include "client/pages/notifier.h"

#include <algorithm>

#include "base/strconv.h"
#include "base/strings.h"

namespace client {
namespace {

constexpr base::Duration kNotifyWindow = base::kSecond * 60;
constexpr size_t kNotifiesPerWindow = 6;

bool notifyBlanked(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// White space as Unicode names it.
bool notifySpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool notifier::allow() {
  std::lock_guard lock(mu_);
  const base::Time at = (now != nullptr ? *now : base::SystemClock()).Now();
  // An entry exactly 60 seconds old is dropped, which frees its place.
  std::erase_if(sent_, [&](base::Time t) { return !(at - t < kNotifyWindow); });
  if (sent_.size() >= kNotifiesPerWindow) return false;
  sent_.push_back(at);
  return true;
}

std::string notifyText(std::string_view text, size_t limit) {
  std::vector<char32_t> runes;
  bool blank = false;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(size_t(d.size));
    const bool space = notifyBlanked(d.rune) || notifySpace(d.rune);
    if (space) {
      // The blank is only noted here and written before the next kept character, so leading and
      // trailing white space leave nothing.
      blank = !runes.empty();
      continue;
    }
    if (blank) runes.push_back(' ');
    blank = false;
    runes.push_back(d.rune);
  }
  // A limit of 0 means no cut, which also keeps `limit - 1` from wrapping.
  if (limit > 0 && runes.size() > limit) {
    runes.resize(limit - 1);
    runes.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : runes) base::AppendUTF8(out, c);
  return out;
}

}  // namespace client
