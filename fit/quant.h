// Quantisation formats: how many bits a weight takes in each GGUF storage format, how much
// answer quality the format keeps, and whether it counts as a low-quality format.
//
// The planner, the header reader and the client's model library all look formats up here:
//
//   auto [q, ok] = fit::ParseQuant("Qwen3-30B-A3B-UD-Q4_K_XL.gguf");  // q.Name == "Q4_K_XL"
//   auto [q8, found] = fit::QuantByName(" q8_0 ");
//
// The tables are fixed in the program and read-only; every function may be called from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace fit {

struct Quant {
  std::string Name{};  // upper case, as file names and headers spell it ("Q4_K_M")
  double BPW = 0;
  double Quality = 0;
  bool Low = false;  // refused by the plan search unless allowed; marks a plan degraded

  friend bool operator==(const Quant&, const Quant&) = default;
};
// The zero Quant stands for an unknown format.

// The format whose name, trimmed and upper-cased, is a row of the table.
std::pair<Quant, bool> QuantByName(std::string_view name);

// The format named by a token in a file or repository name.
std::pair<Quant, bool> ParseQuant(std::string_view fileName);

// The format of a GGUF "general.file_type" number; the unknown format when the number is
// not listed or its name is not a row of the table.
Quant quantOfFileType(int64_t fileType);

// The tables in their working order, for the tests that guard the transcription.
struct FileTypeRow {
  int64_t Number;
  std::string_view Name;
};
std::span<const Quant> quantTable();
std::span<const FileTypeRow> fileTypeTable();

}  // namespace fit
