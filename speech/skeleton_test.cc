/*
 * Pins the exact results of the helpers declared in json_quote.h, model_name.h and options.h, and
 * of MebibytesLimit. The first three tests run a table of rows through the function under test and
 * print the input of a failing row. The last two call the function directly, since their cases
 * need captured variables or 64-bit limits.
 */
#include <limits>

#include <gtest/gtest.h>

#include "speech/json_quote.h"
#include "speech/model_name.h"
#include "speech/options.h"
#include "speech/server.h"

namespace speech {
namespace {

TEST(JsonQuote, EscapesByByte) {
  struct Row {
    std::string in, out;
  };
  for (const Row& r : std::vector<Row>{
           {"", R"("")"},
           {"\t", R"("\t")"},
           {"a\nb\rc", R"("a\nb\rc")"},
           {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
           {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
           {"\x7f", "\"\x7f\""},
           // Multi-byte text, valid or not, passes unchanged.
           {"\xe4\xb8\xad \xff\xc3", "\"\xe4\xb8\xad \xff\xc3\""},
       }) {
    EXPECT_EQ(JsonQuote(r.in), r.out) << r.in;
  }
}

// Trailing separators of both kinds are dropped before the last component is taken, so a path of
// separators alone leaves an empty name. Quotes inside a name come back raw.
TEST(ModelName, IsTheLastComponentWithoutTrailingSeparators) {
  struct Row {
    std::string dir, name;
  };
  for (const Row& r : std::vector<Row>{
           {"/m/kokoro-int8-multi-lang-v1_1", "kokoro-int8-multi-lang-v1_1"},
           {"/m/kokoro-int8-multi-lang-v1_1/", "kokoro-int8-multi-lang-v1_1"},
           {"/m/kokoro-int8-multi-lang-v1_1//\\", "kokoro-int8-multi-lang-v1_1"},
           {"relative", "relative"},
           {"/", ""},
           {"", ""},
           {"/m/a \"q\"", "a \"q\""},
       }) {
    EXPECT_EQ(ModelName(r.dir), r.name) << r.dir;
  }
}

// Leading white space and one sign are accepted, then digits up to the first other character; with
// no digit there the result is 0.
TEST(LenientIntegers, ReadLikeTheClientWritesThemAndSaturate) {
  struct Row {
    std::string in;
    int32_t i32;
    int64_t i64;
  };
  constexpr int32_t max32 = std::numeric_limits<int32_t>::max(), min32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t max64 = std::numeric_limits<int64_t>::max(), min64 = std::numeric_limits<int64_t>::min();
  for (const Row& r : std::vector<Row>{
           {"8080", 8080, 8080},
           {"8080x", 8080, 8080},
           {" \t\n+42", 42, 42},
           {"-17", -17, -17},
           {"abc", 0, 0},
           {"", 0, 0},
           {"-", 0, 0},
           {"+-3", 0, 0},
           {"- 3", 0, 0},
           {"2147483647", max32, 2147483647},
           {"2147483648", max32, 2147483648},
           {"-2147483648", min32, -2147483648LL},
           {"-2147483649", min32, -2147483649LL},
           {"9223372036854775807", max32, max64},
           {"9223372036854775808", max32, max64},
           {"99999999999999999999999", max32, max64},
           {"-9223372036854775808", min32, min64},
           {"-99999999999999999999999", min32, min64},
       }) {
    // Both widths read the same text: 2147483648 saturates in 32 bits but is exact in 64.
    EXPECT_EQ(LenientInt32(r.in), r.i32) << r.in;
    EXPECT_EQ(LenientInt64(r.in), r.i64) << r.in;
  }
}

TEST(OptionPairs, WholePairsOfKnownWordsOnly) {
  std::string a, b;
  const OptionWord words[] = {{"--a", [&](std::string_view v) { a = v; }}, {"--b", [&](std::string_view v) { b = v; }}};
  // The words after the program name split into ("--a", "--b") and ("--a", "2"): a value is taken
  // as it stands, even when it looks like an option.
  EXPECT_TRUE(ReadOptionPairs({"prog", "--a", "--b", "--a", "2"}, words));
  EXPECT_EQ(a, "2");  // a later pair wins
  EXPECT_EQ(b, "");   // "--b" was the first pair's value
  // An empty list of pairs is refused too, not only a word without its value or an unknown word.
  EXPECT_FALSE(ReadOptionPairs({"prog"}, words));
  EXPECT_FALSE(ReadOptionPairs({"prog", "--a"}, words));
  EXPECT_FALSE(ReadOptionPairs({"prog", "--a", "1", "--c", "1"}, words));
  EXPECT_FALSE(ReadOptionPairs({"prog", "--a=1", "--b", "1"}, words));
}

// The edge is 2^44 MiB, which is 2^64 bytes: 17592186044415 is one less and still fits, while
// 17592186044416 would wrap to 0 and the next number to 1048576. These figures need a 64-bit
// size_t.
TEST(MebibytesLimit, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(MebibytesLimit(100), size_t(100) * 1048576);
  EXPECT_EQ(MebibytesLimit(17592186044415ull), size_t(17592186044415ull) << 20);
  EXPECT_EQ(MebibytesLimit(17592186044416ull), std::numeric_limits<size_t>::max());
  EXPECT_EQ(MebibytesLimit(17592186044417ull), std::numeric_limits<size_t>::max());
  EXPECT_EQ(MebibytesLimit(uint64_t(-1)), std::numeric_limits<size_t>::max());
}

}  // namespace
}  // namespace speech
