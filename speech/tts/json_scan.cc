#include "speech/tts/json_scan.h"

#include <cstdint>
#include <cstdlib>

namespace speech {
namespace {

// Where the value of `name` may start: just after its colon; npos when there is none.
size_t afterColon(std::string_view body, std::string_view name) {
  const std::string pattern = "\"" + std::string(name) + "\"";
  const size_t at = body.find(pattern);
  if (at == std::string_view::npos || at + pattern.size() >= body.size()) return std::string_view::npos;
  const size_t colon = body.find(':', at + pattern.size());
  return colon == std::string_view::npos ? colon : colon + 1;
}

// The value of up to four hexadecimal digits, read as far as they are digits.
uint32_t hexPrefix(std::string_view four) {
  uint32_t v = 0;
  for (char c : four) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + uint32_t(d);
  }
  return v;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::optional<std::string> JsonStringField(std::string_view body, std::string_view name) {
  const size_t start = afterColon(body, name);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t quote = body.find('"', start - 1);
  if (quote == std::string_view::npos) return std::nullopt;

  std::string out;
  size_t i = quote + 1;
  while (i < body.size() && body[i] != '"') {
    const char c = body[i];
    if (c != '\\' || i + 1 == body.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        if (i + 4 <= body.size()) {
          uint32_t cp = hexPrefix(body.substr(i, 4));
          i += 4;
          // A high surrogate joins the low one right after it into one character.
          if (cp >= 0xd800 && cp <= 0xdbff && i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u') {
            const uint32_t low = hexPrefix(body.substr(i + 2, 4));
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              i += 6;
            }
          }
          appendUtf8(out, cp);
        } else {
          out += 'u';
        }
        break;
      default: out += e;
    }
  }
  return out;
}

double JsonNumberField(std::string_view body, std::string_view name, double fallback) {
  const size_t start = afterColon(body, name);
  if (start == std::string_view::npos) return fallback;
  // strtod needs a terminated string; copying the rest is at most the 1 MiB body limit.
  const std::string rest(body.substr(start));
  return std::strtod(rest.c_str(), nullptr);
}

}  // namespace speech
