// The visible text of Word and PowerPoint files for the document search: paragraphs
// become lines, line breaks and tabs stay, each slide is headed by its number, and
// everything else in the package (styles, pictures, notes, comments, charts) is ignored.
// PDF files are handed to the PDF reader.
//
//   auto text = officeText(".pptx", bytes);   // "[slide 1]\nTitle\nPoint one\n[slide 2]\n..."
//
// A package reads at most 500 parts and 16 MiB of inflated XML in all, so a zip bomb costs
// no more than that; a part cut by that budget ends the text without an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/docs/xml.h"
#include "base/error.h"

namespace agent {

inline constexpr size_t kOfficeMaxParts = 500;
inline constexpr int64_t kOfficeXMLBudget = 16 * 1024 * 1024;

inline const base::Error& ErrNoTextPart = base::Sentinel("no text part");

// `ext` is the file's extension in lower case: ".docx", ".pptx" or ".pdf".
base::Result<std::string> officeText(std::string_view ext, std::string_view bytes);
// The two roads of officeText for a package. The first reads a package laid out as office
// writers lay it out by itself, and gives nothing for any other layout or for any entry
// whose data fails a check; officeText then takes the second, libarchive's, which decides.
// The first gives nothing but what the second would give.
std::optional<base::Result<std::string>> plainPackageText(std::string_view ext, std::string_view bytes);
base::Result<std::string> libarchivePackageText(std::string_view ext, std::string_view bytes);
// Appends the text of one part's XML to `out`.
base::Result<void> officeXML(const xmlSource& src, std::string& out);

}  // namespace agent
