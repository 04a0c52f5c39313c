/*
 * Checks the header reader on files built in memory and the cache on real files in a temporary
 * folder. The cache test rewrites one path step by step, so its order matters: each step relies on
 * what the one before left in the process-wide cache. The parser tests go through a small helper
 * that reads from a string, and compare whole error texts, key prefix included.
 */
#include "client/models/gguf.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "fit/gguf_test_builder.h"

namespace client {
namespace {

TEST(GGUFOf, HeaderFactsCachedByPathAndSize) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("m.gguf");
  const std::string header = fit::testing::GGUFBuilder()
                                 .text("general.architecture", "qwen3")
                                 .u32("qwen3.context_length", 40960)
                                 .u32("qwen3.pooling_type", 1)
                                 .bytes();
  // This text is 16 bytes, less than the 24-byte fixed head, so it fails on length before the
  // magic is looked at.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGML not a model", 0644));
  LocalModel m{.Name = "m", .File = file, .Size = 16};
  EXPECT_FALSE(ggufOf(m));

  ASSERT_TRUE(base::fs::WriteAtomic(file, header, 0644));
  // The failure above is cached under size 16; only the different size gets past it.
  m.Size = int64_t(header.size());
  auto info = ggufOf(m);
  ASSERT_TRUE(info) << "a new size reads the file again";
  EXPECT_EQ(info->ContextLen, 40960);
  EXPECT_EQ(info->Pooling, 1);

  // Same length, but no longer a GGUF file: a fresh read would fail, so success proves that the
  // cache answered.
  ASSERT_TRUE(base::fs::WriteAtomic(file, std::string(header.size(), 'x'), 0644));
  auto cached = ggufOf(m);
  ASSERT_TRUE(cached) << "the same size answers from the cache without reading";
  EXPECT_EQ(cached->ContextLen, 40960);

  // A second path gets its own entry, and shows the defaults for keys the header lacks.
  const std::string plain = fit::testing::GGUFBuilder().text("general.architecture", "llama").bytes();
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("p.gguf"), plain, 0644));
  auto none = ggufOf(LocalModel{.Name = "p", .File = tmp.Path("p.gguf"), .Size = int64_t(plain.size())});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ContextLen, 0);
  EXPECT_EQ(none->Pooling, -1) << "no pooling declared";
}

using fit::testing::GGUFBuilder;
using fit::testing::le;

base::Result<ggufInfo> parse(const std::string& bytes) {
  std::istringstream in(bytes);
  return parseGGUF(in);
}

TEST(ParseGGUF, ErrorsAndLimits) {
  // Declares 100 MiB, above the 64 MiB limit, with no text behind it. Getting "too long" rather
  // than an end-of-file error shows that the length is checked before any of the string is read.
  const std::string longTemplate = GGUFBuilder().raw("tokenizer.chat_template", fit::testing::kText, le(100ull << 20, 8)).bytes();
  // The inputs are sized to reach the check they name. "GGML" plus 20 zeros is exactly 24 bytes,
  // so the length passes and the magic fails; "ab" supplies 2 of the 4 bytes a u32 needs.
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"GGML magic", "GGML" + std::string(20, '\0'), "not a GGUF file"},
      {"10 bytes", std::string("GGUF\3\0\0\0\0\0", 10), "unexpected EOF"},
      {"version 1", GGUFBuilder(1).bytes(), "unsupported GGUF (version 1)"},
      {"2,000,000 pairs", GGUFBuilder(3).pairCount(2000000).bytes(), "unsupported GGUF (version 3)"},
      {"100 MiB template", longTemplate, "tokenizer.chat_template: string too long"},
      {"2^24+1 elements", GGUFBuilder().arrayHeader("a", fit::testing::kU8, (1ull << 24) + 1).bytes(), "a: array too long"},
      {"unknown type", GGUFBuilder().raw("k", 13, "").bytes(), "k: unknown value type 13"},
      {"cut in a value", GGUFBuilder().raw("k", fit::testing::kU32, "ab").bytes(), "k: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Nested array heads alone must end in an error, not a stack overflow.
  std::string deep;
  // Each round adds one array head of 12 bytes that announces a single element, again an array.
  // The reader gives up after 64 levels, long before the 100000th.
  for (int i = 0; i < 100000; ++i) deep += le(fit::testing::kArray, 4) + le(1, 8);
  auto nested = parse(GGUFBuilder().raw("n", fit::testing::kArray, deep).bytes());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "n: arrays nested too deep");
}

TEST(ParseGGUF, FactsByValueType) {
  // The 150000 tokens are strings, so they take the element-by-element path and must be passed
  // over without upsetting the other facts.
  auto info = parse(fit::testing::llamaFixture()
                        .textArray("tokenizer.ggml.tokens", std::vector<std::string>(150000, "tok"))
                        .u32("tokenizer.ggml.bos_token_id", 1)
                        .bytes());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Arch, "llama");
  EXPECT_EQ(info->Name, "Meta Llama 3.1 8B Instruct");
  EXPECT_EQ(info->SizeLabel, "8B");
  EXPECT_EQ(info->FileType, 15);
  EXPECT_EQ(ggufFileTypeName(info->FileType), "Q4_K_M");
  EXPECT_EQ(info->ContextLen, 131072);
  EXPECT_EQ(info->EmbeddingLen, 4096);
  EXPECT_EQ(info->ChatTemplate, "{% if tools %}...{% endif %}");

  // A float is read past but not kept, so the file type counts as absent although the key is
  // there.
  auto asFloat = parse(GGUFBuilder().f32("general.file_type", 15).bytes());
  ASSERT_TRUE(asFloat);
  EXPECT_EQ(asFloat->FileType, -1);
  // Catches a missing sign extension, which would give 4294967295.
  auto negative = parse(GGUFBuilder().text("general.architecture", "llama").i32("llama.context_length", -1).bytes());
  EXPECT_EQ(negative->ContextLen, -1);
  // 2^40 does not fit in 32 bits, so this fails if a value is cut on the way. The boolean shows
  // that true reads as the number 1.
  auto wide = parse(GGUFBuilder().text("general.architecture", "qwen3").u64("qwen3.context_length", 1ull << 40).boolean("qwen3.pooling_type", true).bytes());
  EXPECT_EQ(wide->ContextLen, int64_t(1) << 40);
  EXPECT_EQ(wide->Pooling, 1);
  auto v2 = parse(fit::testing::everyTypeFixture().bytes());
  EXPECT_TRUE(v2) << "every value type reads";
}

TEST(GGUFFileTypes, TheWholeTable) {
  // Kept apart from the code's table so that a typo in either shows.
  const std::map<int64_t, std::string> want = {
      {0, "F32"}, {1, "F16"}, {2, "Q4_0"}, {3, "Q4_1"}, {7, "Q8_0"}, {8, "Q5_0"}, {9, "Q5_1"},
      {10, "Q2_K"}, {11, "Q3_K_S"}, {12, "Q3_K_M"}, {13, "Q3_K_L"}, {14, "Q4_K_S"}, {15, "Q4_K_M"},
      {16, "Q5_K_S"}, {17, "Q5_K_M"}, {18, "Q6_K"}, {19, "IQ2_XXS"}, {20, "IQ2_XS"}, {21, "Q2_K_S"},
      {22, "IQ3_XS"}, {23, "IQ3_XXS"}, {24, "IQ1_S"}, {25, "IQ4_NL"}, {26, "IQ3_S"}, {27, "IQ3_M"},
      {28, "IQ2_S"}, {29, "IQ2_M"}, {30, "IQ4_XS"}, {31, "IQ1_M"}, {32, "BF16"}, {36, "TQ1_0"},
      {37, "TQ2_0"}, {38, "MXFP4"}};
  EXPECT_EQ(ggufFileTypes(), want);
  // The gaps in the numbering, one number past the end, and the -1 that stands for an absent type.
  for (int64_t none : {-1, 4, 5, 6, 33, 34, 35, 39}) EXPECT_EQ(ggufFileTypeName(none), "") << none;
}

}  // namespace
}  // namespace client
