#include "base/html_text.h"

#include <charconv>
#include <map>

#include "base/strings.h"

namespace base {
namespace {

const std::map<std::string_view, uint32_t>& named() {
  static const std::map<std::string_view, uint32_t> table = {
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
      {"nbsp", 0xA0},    {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
      {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"laquo", 0xAB},    {"raquo", 0xBB},    {"middot", 0xB7},   {"bull", 0x2022},
      {"times", 0xD7},   {"divide", 0xF7},   {"deg", 0xB0},      {"plusmn", 0xB1},   {"para", 0xB6},
      {"sect", 0xA7},    {"euro", 0x20AC},   {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},
      {"larr", 0x2190},  {"rarr", 0x2192},   {"uarr", 0x2191},   {"darr", 0x2193},   {"harr", 0x2194},
      {"le", 0x2264},    {"ge", 0x2265},     {"ne", 0x2260},     {"asymp", 0x2248},  {"infin", 0x221E},
      {"iexcl", 0xA1},   {"iquest", 0xBF},   {"shy", 0xAD},      {"micro", 0xB5},    {"frac12", 0xBD},
      {"frac14", 0xBC},  {"frac34", 0xBE},   {"sup2", 0xB2},     {"sup3", 0xB3},     {"acute", 0xB4},
      {"eacute", 0xE9},  {"egrave", 0xE8},   {"aacute", 0xE1},   {"agrave", 0xE0},   {"uuml", 0xFC},
      {"ouml", 0xF6},    {"auml", 0xE4},     {"Uuml", 0xDC},     {"Ouml", 0xD6},     {"Auml", 0xC4},
      {"szlig", 0xDF},   {"ccedil", 0xE7},   {"ntilde", 0xF1},   {"oacute", 0xF3},   {"iacute", 0xED},
      {"uacute", 0xFA},  {"zwj", 0x200D},    {"zwnj", 0x200C},   {"ensp", 0x2002},   {"emsp", 0x2003},
      {"thinsp", 0x2009}, {"check", 0x2713}, {"star", 0x2606},   {"hearts", 0x2665}, {"dagger", 0x2020},
  };
  return table;
}

}  // namespace

std::string DecodeHTMLEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    bool ok = false;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && cp != 0 && cp <= 0x10FFFF &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    } else if (auto it = named().find(ref); it != named().end()) {
      cp = it->second;
      ok = true;
    }
    if (!ok) {
      out += s[i++];
      continue;
    }
    AppendUTF8(out, cp);
    i = semi + 1;
  }
  return out;
}

}  // namespace base
