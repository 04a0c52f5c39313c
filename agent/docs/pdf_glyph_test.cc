// Glyph names of PDF fonts turned into text: the table, then the fallback rules.
#include "agent/docs/pdf_glyph.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(PdfGlyph, TableThenFallback) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"fi", "fi"},           {"ffi", "ffi"},           {"fl", "fl"},           {"ff", "ff"},
      {"quoteright", "\u2019"}, {"quoteleft", "\u2018"}, {"quotesingle", "'"},   {"quotedbl", "\""},
      {"quotedblleft", "\u201C"}, {"endash", "\u2013"}, {"emdash", "\u2014"},   {"bullet", "\u2022"},
      {"ellipsis", "\u2026"}, {"hyphen", "-"},          {"space", " "},         {"backslash", "\\"},
      {"Euro", "\u20AC"},     {"euro", std::nullopt},   {"degree", "\u00B0"},   {"seven", "7"},
      {"A", "A"},             {"z", "z"},               {"uni0041", "A"},       {"uni00e9", "\u00e9"},
      {"uni20AC.alt", "\u20AC"}, {"uniD800", std::nullopt}, {"uniDFFF", std::nullopt}, {"uni001F", std::nullopt},
      {"uni0020", " "},       {"uni004", std::nullopt}, {"uniG041", std::nullopt}, {"7", std::nullopt},
      {"g123", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(pdfGlyph(name), want) << name;
  // Only the 54 names are in the table itself.
  const char* names[] = {"space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand",
                         "quotesingle", "quoteright", "quoteleft", "parenleft", "parenright", "asterisk", "plus",
                         "comma", "hyphen", "period", "slash", "colon", "semicolon", "less", "equal", "greater",
                         "question", "at", "bracketleft", "backslash", "bracketright", "underscore", "braceleft",
                         "bar", "braceright", "quotedblleft", "quotedblright", "endash", "emdash", "bullet",
                         "ellipsis", "fi", "fl", "ff", "ffi", "zero", "one", "two", "three", "four", "five", "six",
                         "seven", "eight", "nine", "Euro", "degree"};
  static_assert(std::size(names) == 54);
  for (const char* n : names) EXPECT_TRUE(glyphTable(n)) << n;
  EXPECT_FALSE(glyphTable("A"));
  EXPECT_FALSE(glyphTable("uni0041"));
  EXPECT_EQ(glyphTable("at"), "@");
  EXPECT_EQ(glyphTable("bar"), "|");
}

}  // namespace
}  // namespace agent
