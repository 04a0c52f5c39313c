/*
 * Turns a device name into bandwidth and throughput figures and, separately, into a compute
 * capability number. specOf splits the lower-cased name into words and takes the first row whose
 * words appear in it side by side, filling only the figures that the device leaves at zero.
 * ccFromName tries whole words first and plain substrings second. The speed rows and the substring
 * pieces are searched longest text first, so a specific model is tried before a shorter text it
 * contains.
 */
#include "fit/speed.h"

#include <algorithm>
#include <string>
#include <vector>

#include "fit/text.h"

namespace fit {

namespace {

// Rows as written; the search order is made at start by a stable sort, longest text first,
// so a row added here never hides behind a shorter text that it contains.
constexpr spec kSpeedRows[] = {
    {"rtx 4070 ti super", 672, 44},
    {"rtx 4080 super", 736, 52},
    {"rtx 4070 super", 504, 35},
    {"rtx pro 6000d", 1568, 100},
    {"rtx pro 6000", 1792, 125},
    {"rtx 5070 ti", 896, 44},
    {"rtx 4070 ti", 504, 40},
    {"rtx 4060 ti", 288, 22},
    {"rtx 3090 ti", 1008, 40},
    {"rtx 3080 ti", 912, 34},
    {"rtx 3060 ti", 448, 16},
    {"rtx 2080 ti", 616, 27},
    {"gtx 1080 ti", 484, 11},
    {"rx 7900 xtx", 960, 123},
    {"radeon 890m", 120, 6},
    {"radeon 780m", 100, 9},
    {"rx 7900 xt", 800, 103},
    {"rx 7800 xt", 624, 74},
    {"rx 7700 xt", 432, 70},
    {"rx 6900 xt", 512, 46},
    {"rx 6800 xt", 512, 41},
    {"rx 6700 xt", 384, 26},
    {"rtx 5090", 1792, 105},
    {"rtx 5080", 960, 56},
    {"rtx 5070", 672, 31},
    {"rtx 4090", 1008, 82},
    {"rtx 4080", 717, 49},
    {"rtx 4070", 504, 29},
    {"rtx 4060", 272, 15},
    {"rtx 3090", 936, 35},
    {"rtx 3080", 760, 30},
    {"rtx 3070", 448, 20},
    {"rtx 3060", 360, 13},
    {"rtx 2070", 448, 15},
    {"rtx 2060", 336, 13},
    {"gtx 1660", 192, 5},
    {"arc a770", 560, 40},
    {"arc a750", 512, 34},
    {"arc b580", 456, 29},
    {"m4 ultra", 819, 55},
    {"m3 ultra", 819, 55},
    {"m2 ultra", 800, 54},
    {"m1 ultra", 800, 42},
    {"rx 7600", 288, 43},
    {"rx 6800", 512, 33},
    {"rx 6600", 224, 18},
    {"m4 max", 546, 35},
    {"m3 max", 400, 28},
    {"m2 max", 400, 27},
    {"m1 max", 400, 21},
    {"m4 pro", 273, 18},
    {"m3 pro", 150, 14},
    {"m2 pro", 200, 14},
    {"m1 pro", 200, 10},
    {"8060s", 256, 30},
    {"8050s", 256, 25},
    {"a100", 1555, 312},
    {"h100", 3350, 990},
    {"l40s", 864, 362},
    {"v100", 900, 112},
    {"a10", 600, 125},
    {"l4", 300, 121},
    {"t4", 320, 65},
    {"m4", 120, 9},
    {"m3", 100, 8},
    {"m2", 100, 7},
    {"m1", 68, 5},
};

// These are compared with whole words for equality, so row order does not matter and a variant
// such as "a10g" needs a row of its own beside "a10".
constexpr ccRow kCCTokens[] = {
    {"a100", 80}, {"a30", 80},   {"a40", 86},   {"a10", 86},   {"a10g", 86},
    {"a2", 86},   {"l40", 89},   {"l40s", 89},  {"l4", 89},    {"h100", 90},
    {"h200", 90}, {"gh200", 90}, {"b100", 100}, {"b200", 100}, {"gb200", 100},
    {"t4", 75},   {"v100", 70},  {"p100", 60},  {"p40", 61},   {"p4", 61},
    {"p102", 61}, {"p104", 61},  {"p106", 61},  {"m40", 52},   {"k80", 37},
};

// These are searched as substrings that may end inside a word, so "rtx 40" covers both "rtx 4090"
// and "rtx 4060 ti".
constexpr ccRow kCCPieces[] = {
    {"rtx 6000 ada", 89}, {"rtx 5000 ada", 89}, {"rtx 2000 ada", 89}, {"titan rtx", 75},
    {"rtx 4000", 89},     {"titan xp", 61},     {"rtx pro", 120},     {"titan v", 70},
    {"rtx 50", 120},      {"rtx 40", 89},       {"rtx 30", 86},       {"rtx 20", 75},
    {"gtx 16", 75},       {"gtx 10", 61},       {"rtx a", 86},        {"gtx 9", 52},
};

// Sorts a copy and leaves the constant array alone. Stability keeps rows of equal length in
// written order, so the search order is fully determined by the source: "rtx 4080 super" stays
// ahead of "rtx 4070 super".
template <typename Row, typename Key>
std::vector<Row> longestFirst(std::span<const Row> rows, Key key) {
  std::vector<Row> sorted(rows.begin(), rows.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Row& a, const Row& b) { return key(a).size() > key(b).size(); });
  return sorted;
}

const std::vector<spec>& speedRows() {
  static const auto* rows = new std::vector<spec>(
      longestFirst<spec>(kSpeedRows, [](const spec& r) { return r.match; }));
  return *rows;
}

const std::vector<ccRow>& ccPieces() {
  static const auto* rows = new std::vector<ccRow>(
      longestFirst<ccRow>(kCCPieces, [](const ccRow& r) { return r.name; }));
  return *rows;
}

// Evaluated for its calls, which build both sorted tables during static initialisation. An earlier
// caller is still served, because each table is a function-local static built on first use.
[[maybe_unused]] const bool kTablesReady = (speedRows(), ccPieces(), true);

// Whether the words of `match` follow each other among the name's words: a row names a
// whole model, so "l4" is the NVIDIA L4 and not a piece of the much larger L40.
bool namesModel(const std::vector<std::string_view>& name, std::string_view match) {
  const std::vector<std::string_view> want = nameTokens(match);
  // Without the empty check, a row with no words would match at position 0 of every name.
  if (want.empty() || want.size() > name.size()) return false;
  // For "nvidia geforce rtx 4070 ti", the four words of "rtx 4070 ti super" are tried at positions
  // 0 and 1 and fail; "rtx 4070 ti" then matches at position 2.
  for (size_t at = 0; at + want.size() <= name.size(); ++at) {
    if (std::equal(want.begin(), want.end(), name.begin() + std::ptrdiff_t(at))) return true;
  }
  return false;
}

}  // namespace

std::pair<double, double> specOf(const Device& d) {
  if (d.BandwidthGBs > 0 && d.TFLOPS > 0) return {d.BandwidthGBs, d.TFLOPS};
  double bw = d.BandwidthGBs;
  double tf = d.TFLOPS;
  // nameTokens returns views, so the lowered text is held in a local that outlives them.
  const std::string name = lowerASCII(d.Name);
  const std::vector<std::string_view> words = nameTokens(name);
  for (const spec& row : speedRows()) {
    if (!namesModel(words, row.match)) continue;
    if (bw == 0) bw = row.bw;
    if (tf == 0) tf = row.tf;
    return {bw, tf};
  }
  // No row matched. A figure the device gave still stands, and only the bandwidth fallback depends
  // on the backend: a "cuda" device with 60 TFLOPS and no bandwidth gets 300 and 60.
  if (bw == 0) {
    if (d.Backend == "cuda") {
      bw = 300;
    } else if (d.Backend == "metal") {
      bw = 100;
    } else {
      bw = 150;
    }
  }
  if (tf == 0) tf = 10;
  return {bw, tf};
}

int64_t ccFromName(std::string_view name) {
  std::string lower = lowerASCII(name);
  // The words of the name form the outer loop, so the earliest word with a row decides, wherever
  // that row stands in the table.
  for (std::string_view token : nameTokens(lower)) {
    for (const ccRow& row : kCCTokens) {
      if (row.name == token) return row.cc;
    }
  }
  for (const ccRow& row : ccPieces()) {
    if (lower.find(row.name) != std::string::npos) return row.cc;
  }
  return 0;
}

std::span<const spec> speedTable() { return speedRows(); }

// Returned as written, since exact matching needs no sorting; the other two accessors return
// sorted copies.
std::span<const ccRow> ccTokenTable() { return kCCTokens; }

std::span<const ccRow> ccPieceTable() { return ccPieces(); }

}  // namespace fit
