/*
 * Checks ReadGGUF from the outside: headers are built in memory by GGUFBuilder, passed through the
 * read helper, and the resulting Meta or error is compared with what the builder was given. The
 * first tests cover good headers, fallbacks and number conversion, the later ones the limits on
 * what is kept, the refusals and streams that stop early. Many values sit exactly on a limit or
 * one past it, so a changed limit in the reader shows up here.
 */
#include "fit/gguf.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "fit/gguf_test_builder.h"

namespace fit {
namespace {

using testing::GGUFBuilder;
using testing::le;

// Gives each call a fresh stream, so no position or error state passes from one case to the next.
base::Result<Meta> read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadGGUF(in);
}

TEST(ReadGGUF, LlamaHeader) {
  // Both supported versions must give the same result from the same pairs.
  for (uint32_t version : {2u, 3u}) {
    auto m = read(testing::llamaFixture(version).bytes());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Arch, "llama");
    EXPECT_EQ(m->Name, "Meta Llama 3.1 8B Instruct");
    EXPECT_EQ(m->SizeLabel, "8B");
    EXPECT_EQ(m->FileType, 15);
    EXPECT_EQ(m->BlockCount, 32);
    EXPECT_EQ(m->ContextLength, 131072);
    EXPECT_EQ(m->EmbeddingLength, 4096);
    EXPECT_EQ(m->HeadCount, 32);
    EXPECT_EQ(m->HeadCountKV, 8);
    // No key length: the head width is the embedding over the heads, and the key and
    // value lengths follow it.
    EXPECT_EQ(m->HeadDim, 128);
    EXPECT_EQ(m->KeyLength, 128);
    EXPECT_EQ(m->ValueLength, 128);
    // Taken from the element count of the array, although the token texts themselves are dropped.
    EXPECT_EQ(m->TokenCount, 3);
    EXPECT_TRUE(m->ChatTemplate);
    EXPECT_EQ(m->ExpertCount, 0);
    // Written as a 32-bit float and widened. 500000 is exact in both formats, so plain equality
    // works.
    EXPECT_EQ(std::get<double>(m->KV.at("llama.rope.freq_base")), 500000.0);
    EXPECT_EQ(std::get<std::vector<int64_t>>(m->KV.at("tokenizer.ggml.token_type")),
              (std::vector<int64_t>{1, 1, 3}));
    EXPECT_FALSE(m->KV.contains("tokenizer.ggml.tokens")) << "text lists are not kept";
  }
}

// The fixtures also seed the fuzzers; each must be a header that reads.
TEST(ReadGGUF, EveryFixtureReads) {
  // A new fixture in namedFixtures is picked up here without further changes.
  for (const auto& [name, bytes] : testing::namedFixtures()) {
    auto m = read(bytes);
    EXPECT_TRUE(m) << name << ": " << m.error().message();
  }
  auto every = read(testing::everyTypeFixture().bytes());
  ASSERT_TRUE(every);
  // Stored as the single byte FF, so this fails if the sign is lost and 255 comes back.
  EXPECT_EQ(std::get<int64_t>(every->KV.at("i8")), -1);
  EXPECT_EQ(std::get<double>(every->KV.at("f32")), 0.5);
  // The number in the key is the element type code: 3 is i16, and 6 below is f32.
  EXPECT_EQ(std::get<std::vector<int64_t>>(every->KV.at("array.3")),
            (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(every->KV.contains("array.6")) << "float lists are skipped";
  EXPECT_EQ(std::get<std::string>(every->KV.at("text")), "t");
}

// Leaves out fields on purpose to show which value takes their place, and that a given key length
// beats the computed head width, which would be 80 here.
TEST(ReadGGUF, FallbacksOfTheHeadFields) {
  auto m = read(GGUFBuilder()
                    .text("general.architecture", "qwen3")
                    .u32("qwen3.embedding_length", 5120)
                    .u32("qwen3.attention.head_count", 64)
                    .u32("qwen3.attention.key_length", 256)
                    .bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->HeadCountKV, 64) << "head_count_kv absent";
  EXPECT_EQ(m->HeadDim, 256) << "the key length wins over 5120/64";
  EXPECT_EQ(m->ValueLength, 256);

  // Without an architecture the keys begin with ".".
  m = read(GGUFBuilder().u32(".block_count", 7).u32("block_count", 9).bytes());
  ASSERT_TRUE(m);
  // The prefix is the empty architecture plus a dot, so the bare "block_count" with 9 is never
  // looked up.
  EXPECT_EQ(m->BlockCount, 7);
  EXPECT_EQ(m->HeadDim, 0) << "no heads";
}

// Stores each field with a different type to follow it through the reader and then through the
// conversion to a 64-bit integer.
TEST(ReadGGUF, NumbersOfEveryType) {
  auto m = read(GGUFBuilder()
                    .text("general.architecture", "a")
                    .u8("a.block_count", 200)
                    .i8("a.expert_count", -3)
                    .u16("a.context_length", 65535)
                    .i16("a.nextn_predict_layers", -2)
                    .u32("a.embedding_length", 4294967295u)
                    .i32("a.attention.head_count", -7)
                    .u64("a.ssm.inner_size", std::numeric_limits<uint64_t>::max())
                    .i64("a.ssm.state_size", -9)
                    .f64("a.expert_used_count", 7.9)
                    .f64("a.full_attention_interval", -2.5)
                    .f32("general.file_type", 1e30f)  // truncation saturates
                    .boolean("a.attention.key_length", true)
                    // A per-layer list counts as its largest element.
                    .array("a.attention.head_count_kv", testing::kI32, {0, 8, 4, -1})
                    .array("a.attention.value_length", testing::kI16, {-4, -1})
                    .bytes());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->BlockCount, 200);
  EXPECT_EQ(m->ExpertCount, -3);
  EXPECT_EQ(m->ContextLength, 65535);
  EXPECT_EQ(m->NextNLayers, -2);
  // The largest u32 must stay positive; a sign extension would make it -1.
  EXPECT_EQ(m->EmbeddingLength, 4294967295);
  // A negative head count is passed on as it is, but gives no head width, because the division is
  // done only for counts above 0.
  EXPECT_EQ(m->HeadCount, -7);
  EXPECT_EQ(m->SSMInnerSize, -1) << "unsigned 64-bit taken bit for bit";
  EXPECT_EQ(m->SSMStateSize, -9);
  // Floats are cut toward zero: 7.9 gives 7, and -2.5 below gives -2 rather than -3.
  EXPECT_EQ(m->ExpertUsedCount, 7);
  EXPECT_EQ(m->FullAttentionInterval, -2);
  EXPECT_EQ(m->FileType, std::numeric_limits<int64_t>::max());
  // The boolean stays in the map as a boolean, but as a number it counts as 0, so the key length
  // is treated as absent.
  EXPECT_EQ(std::get<bool>(m->KV.at("a.attention.key_length")), true);
  EXPECT_EQ(m->HeadCountKV, 8);
  EXPECT_EQ(m->ValueLength, 0) << "every element negative; key length is 0 too (no heads)";
}

TEST(ReadGGUF, WhatIsKeptAndWhatIsSkipped) {
  // 11 + 5000 = 5011 bytes, over the 4096 that are kept but far below the length that is refused.
  std::string longTemplate = "{{ tools }}" + std::string(5000, 'x');
  // One element past the limit for kept lists; fullList below is exactly at it.
  std::vector<int64_t> longList(4097, 1);
  std::vector<int64_t> fullList(4096, 2);
  auto m = read(GGUFBuilder()
                    .text("tokenizer.chat_template", longTemplate)
                    .text(std::string(4097, 'k'), "value of a long key")
                    .array("long.list", testing::kU8, longList)
                    .array("full.list", testing::kU8, fullList)
                    .array("floats", testing::kF32, {0, 0})
                    .array("bools", testing::kBool, {1})
                    .u32("dup", 1)
                    .text("dup", "second")
                    .u32("kept", 5)
                    .array("kept", testing::kF64, {1})  // skipped: the earlier value stays
                    .text("after", "the reader stayed in step")
                    .bytes());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->ChatTemplate);
  // The skipped template still has an entry, with an empty text, and still sets the flag above.
  EXPECT_EQ(std::get<std::string>(m->KV.at("tokenizer.chat_template")), "");
  // A key of 4097 bytes is skipped and read as empty, so its value is filed under the empty key.
  EXPECT_EQ(std::get<std::string>(m->KV.at("")), "value of a long key");
  EXPECT_FALSE(m->KV.contains("long.list"));
  EXPECT_EQ(std::get<std::vector<int64_t>>(m->KV.at("full.list")).size(), 4096u);
  EXPECT_FALSE(m->KV.contains("floats"));
  EXPECT_FALSE(m->KV.contains("bools"));
  // The second pair replaces the first although the type changes from integer to text.
  EXPECT_EQ(std::get<std::string>(m->KV.at("dup")), "second");
  EXPECT_EQ(std::get<int64_t>(m->KV.at("kept")), 5);
  // This last pair reads correctly only if every skip before it consumed exactly the right number
  // of bytes.
  EXPECT_EQ(std::get<std::string>(m->KV.at("after")), "the reader stayed in step");
}

// Each case breaks one rule in an otherwise readable header and expects the exact message, so a
// case that fails for another reason is noticed.
TEST(ReadGGUF, Refusals) {
  // Serves two cases: as a text length it is far above the 2147483648 limit, and as a count of
  // 8-byte elements it overflows when multiplied.
  const uint64_t huge = uint64_t{1} << 62;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Claims one pair but holds none, so whatever is appended is read as the start of the first key.
  std::string header = GGUFBuilder().pairCount(1).bytes();
  // Numeric cases sit just outside the accepted range where they can: 1048577 pairs, a key of
  // 2147483649 bytes, value type 13 after the last known code 12. The unknown element type is
  // refused even with a count of 0.
  const Case cases[] = {
      {"magic", GGUFBuilder().magic("GGML").bytes(), "gguf: not a GGUF file"},
      {"version 1", GGUFBuilder(1).bytes(), "gguf: version 1 is not supported"},
      {"version 4", GGUFBuilder(4).bytes(), "gguf: version 4 is not supported"},
      {"too many pairs", GGUFBuilder().pairCount(1048577).bytes(),
       "gguf: a string or array is implausibly large"},
      {"key length", header + le(2147483649u, 8),
       "gguf: a string or array is implausibly large"},
      {"value length", GGUFBuilder().raw("k", testing::kText, le(huge, 8)).bytes(),
       "gguf: a string or array is implausibly large"},
      {"value type", GGUFBuilder().raw("k", 13, "").bytes(), "gguf: unknown value type 13"},
      {"nested array", GGUFBuilder().arrayHeader("k", testing::kArray, 1).bytes(),
       "gguf: array of type 9"},
      {"element type", GGUFBuilder().arrayHeader("k", 4294967295u, 0).bytes(),
       "gguf: array of type 4294967295"},
      // count × 8 does not fit in 64 bits.
      {"skip overflow", GGUFBuilder().arrayHeader("k", testing::kU64, huge).bytes(),
       "gguf: a string or array is implausibly large"},
  };
  for (const Case& c : cases) {
    auto m = read(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
  }
  // Callers can test for the error itself and need not compare its text.
  EXPECT_TRUE(read(GGUFBuilder().magic("GGML").bytes()).error().is(ErrNotGGUF));
}

// Claims that the stream cannot back end at the end of the stream: nothing is allocated
// for them and nothing loops.
TEST(ReadGGUF, ShortStreams) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  std::string full = testing::llamaFixture().bytes();
  // The fixed part is 4 + 4 + 8 + 8 = 24 bytes, so a cut at 20 falls inside the pair count. The
  // other numbers are chosen to pass the limits: 2147483648 is the longest text still skipped,
  // 4096 the longest list still kept, and max / 8 elements of 8 bytes just fit in 64 bits. Each
  // therefore gets as far as reading the stream.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"in the magic", "GG"},
      {"in the counts", full.substr(0, 20)},
      {"in a pair", full.substr(0, full.size() - 3)},
      {"fewer pairs than counted", GGUFBuilder().pairCount(3).u32("a", 1).bytes()},
      {"long key to skip", GGUFBuilder().pairCount(1).bytes() + le(2147483648u, 8)},
      {"list claims 4096", GGUFBuilder().arrayHeader("k", testing::kI64, 4096).bytes()},
      {"list to skip", GGUFBuilder().arrayHeader("k", testing::kU64, max / 8).bytes()},
      {"texts to skip", GGUFBuilder().arrayHeader("k", testing::kText, max).bytes()},
      {"one long text in a list",
       GGUFBuilder().arrayHeader("k", testing::kText, 1, le(max, 8)).bytes()},
  };
  for (const auto& [name, bytes] : cases) {
    auto m = read(bytes);
    ASSERT_FALSE(m) << name;
    // Must be the early-end error and not the one for implausible sizes, which would mean a limit
    // refused the claim first.
    EXPECT_TRUE(m.error().is(ErrEndOfData)) << name << ": " << m.error().message();
  }
}

// The header promises two pairs and holds one, so reading the second key makes the stream throw.
// ReadGGUF has to turn that into the same error as on a quiet stream.
TEST(ReadGGUF, StreamWithExceptionsSwitchedOn) {
  std::istringstream in(GGUFBuilder().pairCount(2).u32("a", 1).bytes());
  in.exceptions(std::ios::eofbit | std::ios::failbit | std::ios::badbit);
  auto m = ReadGGUF(in);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrEndOfData)) << m.error().message();
}

}  // namespace
}  // namespace fit
