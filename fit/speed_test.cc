/*
 * Checks the speed and compute capability tables, then the two lookups that use them, against
 * expected figures written out separately. The table tests read the span accessors and so pin the
 * search order as well as the values. The lookup tests pass device names through specOf and
 * ccFromName, covering matches, near misses and fallbacks. Adding or removing a row means updating
 * the expected counts, and possibly the positions, here.
 */
#include "fit/speed.h"

#include <string>

#include <gtest/gtest.h>

namespace fit {
namespace {

TEST(SpeedTable, RowsAndSearchOrder) {
  auto table = speedTable();
  // ASSERT stops the test on a wrong count, so the fixed positions below cannot index past the end
  // of the table.
  ASSERT_EQ(table.size(), 67u);
  // Position in search order (1-based), text, GB/s, TFLOPS.
  struct Row {
    size_t pos;
    const char* match;
    double bw, tf;
  };
  // The source rows already stand longest first, so the stable sort leaves them in place and these
  // positions match the written order too. A row inserted in the middle shifts the positions after
  // it.
  const Row samples[] = {
      {1, "rtx 4070 ti super", 672, 44}, {4, "rtx pro 6000d", 1568, 100},
      {5, "rtx pro 6000", 1792, 125},    {9, "rtx 3090 ti", 1008, 40},
      {14, "rx 7900 xtx", 960, 123},     {15, "radeon 890m", 120, 6},
      {17, "rx 7900 xt", 800, 103},      {22, "rx 6700 xt", 384, 26},
      {23, "rtx 5090", 1792, 105},       {26, "rtx 4090", 1008, 82},
      {27, "rtx 4080", 717, 49},         {36, "gtx 1660", 192, 5},
      {39, "arc b580", 456, 29},         {43, "m1 ultra", 800, 42},
      {44, "rx 7600", 288, 43},          {47, "m4 max", 546, 35},
      {52, "m3 pro", 150, 14},           {55, "8060s", 256, 30},
      {57, "a100", 1555, 312},           {58, "h100", 3350, 990},
      {59, "l40s", 864, 362},            {61, "a10", 600, 125},
      {62, "l4", 300, 121},              {63, "t4", 320, 65},
      {67, "m1", 68, 5},
  };
  for (const Row& r : samples) {
    const spec& got = table[r.pos - 1];
    EXPECT_EQ(got.match, r.match) << r.pos;
    EXPECT_EQ(got.bw, r.bw) << r.match;
    EXPECT_EQ(got.tf, r.tf) << r.match;
  }
  // Compares each row with the one before it, which covers the rows that the samples skip. Equal
  // lengths are allowed.
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_GE(table[i - 1].match.size(), table[i].match.size()) << "longest text first at " << i;
  }
}

// Words around the matched run are ignored, so "RTX 3060 Laptop GPU" takes the "rtx 3060" row. "RX
// 7900 GRE" contains neither "rx 7900 xt" nor "rx 7900 xtx" as whole words and falls back to 150
// and 10.
TEST(SpeedOf, TableRowsAndFallbacks) {
  struct Case {
    Device d;
    double bw, tf;
  };
  // Cases that omit BandwidthGBs or TFLOPS depend on those fields defaulting to zero, the value
  // that specOf treats as not given.
  const Case cases[] = {
      // The longest text that occurs wins over the shorter ones it contains.
      {{.Name = "NVIDIA GeForce RTX 4070 Ti SUPER", .Backend = "cuda"}, 672, 44},
      {{.Name = "NVIDIA GeForce RTX 4070 Ti", .Backend = "cuda"}, 504, 40},
      {{.Name = "Apple M3 Max", .Backend = "metal"}, 400, 28},
      {{.Name = "Apple M3", .Backend = "metal"}, 100, 8},
      {{.Name = "NVIDIA L40S", .Backend = "cuda"}, 864, 362},
      // A row names whole words of the card: the L4's row is not the L40's, nor Apple's
      // M4 a Quadro M4000's; such cards, like any the table lacks, take their backend's
      // fallback.
      {{.Name = "NVIDIA L4", .Backend = "cuda"}, 300, 121},
      {{.Name = "NVIDIA L40", .Backend = "cuda"}, 300, 10},
      {{.Name = "NVIDIA A10G", .Backend = "cuda"}, 300, 10},
      {{.Name = "NVIDIA A10", .Backend = "cuda"}, 600, 125},
      {{.Name = "NVIDIA H100 80GB HBM3", .Backend = "cuda"}, 3350, 990},
      {{.Name = "NVIDIA GeForce RTX 3060 Laptop GPU", .Backend = "cuda"}, 360, 13},
      {{.Name = "AMD Radeon 780M Graphics", .Backend = "vulkan"}, 100, 9},
      {{.Name = "NVIDIA RTX A4000", .Backend = "cuda"}, 300, 10},
      {{.Name = "Quadro M4000", .Backend = "cuda"}, 300, 10},
      {{.Name = "AMD Radeon RX 7900 GRE", .Backend = "vulkan"}, 150, 10},
      {{.Name = "Some Apple GPU", .Backend = "metal"}, 100, 10},
      {{.Name = "", .Backend = "rocm"}, 150, 10},
      // The device's own figures: both kept, or each non-zero one kept.
      {{.Name = "NVIDIA GeForce RTX 4090", .BandwidthGBs = 900, .TFLOPS = 70}, 900, 70},
      {{.Name = "NVIDIA GeForce RTX 4090", .BandwidthGBs = 500}, 500, 82},
      {{.Name = "NVIDIA GeForce RTX 4090", .TFLOPS = 60}, 1008, 60},
      {{.Name = "Mystery", .Backend = "cuda", .TFLOPS = 60}, 300, 60},
  };
  for (const Case& c : cases) {
    auto [bw, tf] = specOf(c.d);
    // Exact comparison of doubles works here because specOf passes figures through without
    // arithmetic.
    EXPECT_EQ(bw, c.bw) << c.d.Name;
    EXPECT_EQ(tf, c.tf) << c.d.Name;
  }
}

// Checks each piece row, but only the number of token rows; token values are sampled through
// ccFromName in the next test.
TEST(CCTables, RowsAsWritten) {
  auto tokens = ccTokenTable();
  ASSERT_EQ(tokens.size(), 25u);
  auto pieces = ccPieceTable();
  // The loop below runs to pieces.size() while indexing wantPieces, so the sizes must agree before
  // it starts.
  ASSERT_EQ(pieces.size(), 16u);
  const std::pair<const char*, int64_t> wantPieces[] = {
      {"rtx 6000 ada", 89}, {"rtx 5000 ada", 89}, {"rtx 2000 ada", 89}, {"titan rtx", 75},
      {"rtx 4000", 89},     {"titan xp", 61},     {"rtx pro", 120},     {"titan v", 70},
      {"rtx 50", 120},      {"rtx 40", 89},       {"rtx 30", 86},       {"rtx 20", 75},
      {"gtx 16", 75},       {"gtx 10", 61},       {"rtx a", 86},        {"gtx 9", 52},
  };
  // Compares by position, so swapping two source rows of equal length, such as "rtx 50" and "rtx
  // 40", fails here even though lookups would give the same results.
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].name, wantPieces[i].first) << i;
    EXPECT_EQ(pieces[i].cc, wantPieces[i].second) << i;
  }
}

// A name reaches the pieces only when none of its words is a token: "a6000" has no token row, so
// "rtx a" supplies 86. Names that match in neither table give 0, as does the empty name.
TEST(CCFromName, TokensThenPieces) {
  const std::pair<const char*, int64_t> cases[] = {
      {"Tesla T4", 75},                        // token "t4"
      {"NVIDIA A100-SXM4-80GB", 80},           // token "a100"
      {"NVIDIA A10G", 86},
      {"NVIDIA L40S", 89},
      {"NVIDIA H100 80GB HBM3", 90},
      {"NVIDIA GB200", 100},
      {"Tesla K80", 37},
      {"Tesla P40", 61},
      {"NVIDIA RTX A6000", 86},                // piece "rtx a"
      {"NVIDIA GeForce RTX 4090", 89},         // piece "rtx 40"
      {"NVIDIA GeForce RTX 5090", 120},
      {"NVIDIA RTX 6000 Ada Generation", 89},  // piece "rtx 6000 ada", not "rtx a"
      {"NVIDIA RTX PRO 6000 Blackwell", 120},
      {"NVIDIA TITAN RTX", 75},
      {"NVIDIA GeForce GTX 1080 Ti", 61},
      {"NVIDIA GeForce GTX 980", 52},
      {"Radeon RX 7900 XTX", 0},
      {"NVIDIA A1000", 0},                     // "a100" is a token, not a piece
      {"", 0},
  };
  for (auto [name, want] : cases) EXPECT_EQ(ccFromName(name), want) << name;
}

}  // namespace
}  // namespace fit
