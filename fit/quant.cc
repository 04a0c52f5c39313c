/*
 * Finds a storage format by its exact name, by a token inside a file name, or by a file type
 * number. All three routes end in QuantByName, which normalises the text and searches an index
 * keyed by upper-case name. The index and the compiled pattern are each built once and only read
 * afterwards. A miss on any route yields a zero Quant.
 */
#include "fit/quant.h"

#include <map>
#include <vector>

#include <re2/re2.h>

#include "fit/text.h"

namespace fit {

namespace {

// Names here must be upper case: QuantByName upper-cases its input, so a lower-case row could
// never be found. Row order does not affect lookups, but quantTable exposes it.
const std::vector<Quant>& quants() {
  static const std::vector<Quant> rows = {
      {"F32", 32, 1.0, false},
      {"F16", 16, 1.0, false},
      {"BF16", 16, 1.0, false},
      {"Q8_0", 8.5, 0.995, false},
      {"Q6_K", 6.56, 0.99, false},
      {"Q5_K_M", 5.69, 0.98, false},
      {"Q5_K_S", 5.54, 0.975, false},
      {"Q5_K", 5.5, 0.978, false},
      {"Q5_1", 6.0, 0.975, false},
      {"Q5_0", 5.5, 0.97, false},
      {"Q4_K_M", 4.89, 0.96, false},
      {"Q4_K_XL", 5.0, 0.965, false},
      {"Q5_K_XL", 5.8, 0.982, false},
      {"Q6_K_XL", 6.7, 0.991, false},
      {"Q8_K_XL", 8.7, 0.996, false},
      {"Q3_K_XL", 4.4, 0.915, false},
      {"Q2_K_XL", 3.5, 0.75, true},
      {"Q4_K", 4.5, 0.955, false},
      {"Q4_K_S", 4.58, 0.95, false},
      {"IQ4_XS", 4.25, 0.95, false},
      {"IQ4_NL", 4.5, 0.955, false},
      {"Q4_1", 5.0, 0.94, false},
      {"Q4_0", 4.5, 0.93, false},
      {"Q3_K_L", 4.27, 0.91, false},
      {"Q3_K_M", 3.91, 0.89, false},
      {"IQ3_M", 3.66, 0.9, false},
      {"IQ3_S", 3.44, 0.88, false},
      {"Q3_K_S", 3.5, 0.85, true},
      {"IQ3_XXS", 3.06, 0.84, true},
      {"Q2_K", 3.35, 0.72, true},
      {"IQ2_M", 2.7, 0.68, true},
      {"IQ2_S", 2.5, 0.65, true},
      {"IQ2_XS", 2.31, 0.62, true},
      {"IQ2_XXS", 2.06, 0.58, true},
      {"IQ1_M", 1.75, 0.45, true},
      {"IQ1_S", 1.56, 0.4, true},
      {"MXFP4", 4.25, 0.95, false},
  };
  return rows;
}

// The numbers have gaps, and 10 and 21 share a name, so a number cannot serve as an array index.
constexpr FileTypeRow kFileTypes[] = {
    {0, "F32"},     {1, "F16"},     {2, "Q4_0"},    {3, "Q4_1"},     {7, "Q8_0"},
    {8, "Q5_0"},    {9, "Q5_1"},    {10, "Q2_K"},   {11, "Q3_K_S"},  {12, "Q3_K_M"},
    {13, "Q3_K_L"}, {14, "Q4_K_S"}, {15, "Q4_K_M"}, {16, "Q5_K_S"},  {17, "Q5_K_M"},
    {18, "Q6_K"},   {19, "IQ2_XXS"}, {20, "IQ2_XS"}, {21, "Q2_K"},   {22, "IQ3_XS"},
    {23, "IQ3_XXS"}, {24, "IQ1_S"}, {25, "IQ4_NL"}, {26, "IQ3_S"},   {27, "IQ3_M"},
    {28, "IQ2_S"},  {29, "IQ2_M"},  {30, "IQ4_XS"}, {31, "IQ1_M"},   {32, "BF16"},
};

const std::map<std::string, Quant, std::less<>>& quantIndex() {
  static const auto* index = [] {
    auto* m = new std::map<std::string, Quant, std::less<>>;
    // emplace keeps the first of two rows with the same name; a later duplicate would be dropped
    // silently.
    for (const Quant& q : quants()) m->emplace(q.Name, q);
    return m;
  }();
  return *index;
}

// At one position the alternatives are tried in the order written (RE2's default
// leftmost-first semantics), so "Q4_K_M" is taken whole rather than as "Q4_K".
const RE2& quantPattern() {
  // An underscore counts as a boundary, so "Q4_K_Mx" yields "Q4_K" after the longer alternative
  // fails at the x. The outer group is the only capturing one, matching the single output argument
  // in ParseQuant.
  static const RE2* re = new RE2(
      "(?i)(?:^|[^A-Za-z0-9])((?:UD-)?(?:IQ[1-4]_(?:XXS|XS|S|M|NL)|Q[2-8]_K_(?:XL|S|M|L)|"
      "Q[2-8]_K|Q[2-8]_[01]|BF16|F16|F32|MXFP4))(?:[^A-Za-z0-9]|$)");
  return *re;
}

// Built when the program starts, so no caller pays for it and a bad pattern shows at once.
[[maybe_unused]] const bool kTablesReady = (quantIndex(), quantPattern().ok());

}  // namespace

std::pair<Quant, bool> QuantByName(std::string_view name) {
  const auto& index = quantIndex();
  auto it = index.find(upperASCII(trimSpace(name)));
  if (it == index.end()) return {Quant{}, false};
  return {it->second, true};
}

std::pair<Quant, bool> ParseQuant(std::string_view fileName) {
  re2::StringPiece token;
  if (!RE2::PartialMatch(re2::StringPiece(fileName.data(), fileName.size()), quantPattern(),
                         &token)) {
    return {Quant{}, false};
  }
  std::string name = upperASCII(std::string_view(token.data(), token.size()));
  // The prefix may be captured, but no row carries it: "ud-q4_k_xl" becomes "Q4_K_XL".
  // Upper-casing comes first because this test is case-sensitive.
  if (name.starts_with("UD-")) name.erase(0, 3);
  return QuantByName(name);
}

Quant quantOfFileType(int64_t fileType) {
  for (const FileTypeRow& row : kFileTypes) {
    // Dropping the found flag is enough, since a failed lookup already carries the zero Quant, as
    // for 22.
    if (row.Number == fileType) return QuantByName(row.Name).first;
  }
  return Quant{};
}

std::span<const Quant> quantTable() { return quants(); }

std::span<const FileTypeRow> fileTypeTable() { return kFileTypes; }

}  // namespace fit
