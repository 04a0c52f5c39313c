#include "agent/docs/pdf_glyph.h"

#include <unordered_map>

namespace agent {

namespace {

// Adobe Glyph List texts, except that the ligatures give their separate letters: a search
// for "file" must find the word a font set with the "fi" ligature.
const std::unordered_map<std::string_view, std::string_view>& table() {
  static const std::unordered_map<std::string_view, std::string_view> t = {
      {"space", " "},         {"exclam", "!"},          {"quotedbl", "\""},        {"numbersign", "#"},
      {"dollar", "$"},        {"percent", "%"},         {"ampersand", "&"},        {"quotesingle", "'"},
      {"quoteright", "\u2019"}, {"quoteleft", "\u2018"}, {"parenleft", "("},       {"parenright", ")"},
      {"asterisk", "*"},      {"plus", "+"},            {"comma", ","},            {"hyphen", "-"},
      {"period", "."},        {"slash", "/"},           {"colon", ":"},            {"semicolon", ";"},
      {"less", "<"},          {"equal", "="},           {"greater", ">"},          {"question", "?"},
      {"at", "@"},            {"bracketleft", "["},     {"backslash", "\\"},       {"bracketright", "]"},
      {"underscore", "_"},    {"braceleft", "{"},       {"bar", "|"},              {"braceright", "}"},
      {"quotedblleft", "\u201C"}, {"quotedblright", "\u201D"}, {"endash", "\u2013"}, {"emdash", "\u2014"},
      {"bullet", "\u2022"},   {"ellipsis", "\u2026"},   {"fi", "fi"},              {"fl", "fl"},
      {"ff", "ff"},           {"ffi", "ffi"},           {"zero", "0"},             {"one", "1"},
      {"two", "2"},           {"three", "3"},           {"four", "4"},             {"five", "5"},
      {"six", "6"},           {"seven", "7"},           {"eight", "8"},            {"nine", "9"},
      {"Euro", "\u20AC"},     {"degree", "\u00B0"},
  };
  return t;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string utf8(unsigned c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

std::optional<std::string_view> glyphTable(std::string_view name) {
  auto it = table().find(name);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> pdfGlyph(std::string_view name) {
  if (auto t = glyphTable(name)) return std::string(*t);
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return std::string(name);
  }
  if (name.size() >= 7 && name.starts_with("uni")) {
    unsigned c = 0;
    for (size_t i = 3; i < 7; ++i) {
      int d = hexDigit(name[i]);
      if (d < 0) return std::nullopt;
      c = c * 16 + unsigned(d);
    }
    if (c >= 0x20 && (c < 0xD800 || c > 0xDFFF)) return utf8(c);
  }
  return std::nullopt;
}

}  // namespace agent
