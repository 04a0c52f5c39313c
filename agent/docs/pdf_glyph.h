// Turning a PDF glyph name (from a font's "Differences" list) into text.
//
//   pdfGlyph("quoteright")   // "\u2019"
//   pdfGlyph("uni0041")      // "A"
//   pdfGlyph("g123")         // nothing
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The 54 names of the table only, by exact name.
std::optional<std::string_view> glyphTable(std::string_view name);
// The table first, then a one-letter name gives that letter, then "uniXXXX..." gives the
// character of its first four hex digits when that is at least U+0020 and no surrogate.
std::optional<std::string> pdfGlyph(std::string_view name);

}  // namespace agent
