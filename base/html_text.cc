/*
 * Decodes HTML character references by scanning the input once. Plain bytes are copied as they
 * are; at each '&' decodeOne tries a match, appends the decoded text and returns the input bytes
 * used. Zero means no match, so the '&' is copied like other text. Named references are found by
 * binary search, which needs the entity table sorted by name.
 */
#include "base/html_text.h"

#include <algorithm>
#include <cstdint>

#include "base/html_entities.h"
#include "base/strings.h"

namespace base {
namespace {

// What 0x80-0x9F stand for: the page was Windows-1252.
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool refAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
int refHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const htmlEntity* findEntity(std::string_view name) {
  const htmlEntity* end = kHTMLEntities + kHTMLEntityCount;
  const htmlEntity* it =
      std::lower_bound(kHTMLEntities, end, name, [](const htmlEntity& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the one sought, so it must still be compared.
  return it != end && it->name == name ? it : nullptr;
}

// Decodes one reference at s[i] == '&'; returns the bytes consumed, 0 when none matched.
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    j++;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) j++;
    uint32_t x = 0;
    size_t digits = 0;
    for (; j < s.size(); ++j, ++digits) {
      int d = hex ? refHex(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      // Clamping one past U+10FFFF stops long digit runs from overflowing: at most 0x110000 * 16 +
      // 15 = 0x110000F.
      x = std::min<uint32_t>(0x110000, x * (hex ? 16 : 10) + uint32_t(d));
    }
    if (digits == 0) return 0;
    if (j < s.size() && s[j] == ';') j++;
    if (x >= 0x80 && x <= 0x9F) x = kWindows1252[x - 0x80];
    else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) x = 0xFFFD;
    AppendUTF8(out, char32_t(x));
    return j - i;
  }
  size_t k = j;
  while (k < s.size() && k - j < 40 && refAlnum(s[k])) k++;
  if (k == j) return 0;
  if (k < s.size() && s[k] == ';') {
    if (const htmlEntity* e = findEntity(s.substr(j, k + 1 - j))) {
      out += e->value;
      return k + 1 - i;
    }
  }
  // The longest legacy name without ";" that starts the run.
  for (size_t n = std::min<size_t>(k - j, 6); n >= 2; --n) {
    // For "&notit;" the run is "notit"; n goes 5, 4, 3 until "not" matches, so 4 bytes are used
    // and "it;" stays text.
    if (const htmlEntity* e = findEntity(s.substr(j, n))) {
      out += e->value;
      return 1 + n;
    }
  }
  return 0;
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      // Decoded output is not scanned again: "&amp;lt;" gives "&lt;".
      if (size_t n = decodeOne(s, i, out)) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace base
