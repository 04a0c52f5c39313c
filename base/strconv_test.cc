/*
 * Runs tables of inputs through the quoting, parsing and formatting functions of base/strconv.h
 * and compares the results exactly. Integer failures are matched by the sentinel error they wrap,
 * so a malformed text and a number that does not fit stay distinct cases. The tests share no state
 * and can run alone or in any order.
 */
#include "base/strconv.h"

#include <cmath>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  // The input is a std::string because one row holds a NUL byte; built from the bare literal it
  // would end at "nul", hence the explicit length of 5.
  struct Case { std::string in; const char* want; };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"plain", R"("plain")"},
           {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
           {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
           {std::string("nul\0x", 5), R"("nul\x00x")"},
           {"\x7f\x1b", R"("\x7f\x1b")"},
           {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable UTF-8 stays
           {"bad\xff\xc3", R"("bad\xff\xc3")"},                            // invalid and truncated
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // a surrogate is invalid
           {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u00a0|\u200b|\ufeff")"},
           {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
           {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(ParseNumbers, Table) {
  struct IntCase { const char* in; int bits; int64_t want; };
  // The bounds of both widths are accepted exactly, and the prefix picks the base: "017" is octal,
  // 1 * 8 + 7 = 15.
  for (const IntCase& c : std::vector<IntCase>{
           {"0", 64, 0}, {"-12", 64, -12}, {"+7", 64, 7}, {"0x1F", 64, 31}, {"0o17", 64, 15},
           {"017", 64, 15}, {"0b101", 64, 5}, {"1_000", 64, 1000}, {"0x_ff", 64, 255},
           {"9223372036854775807", 64, INT64_MAX}, {"-9223372036854775808", 64, INT64_MIN},
           {"2147483647", 32, INT32_MAX}, {"-2147483648", 32, INT32_MIN},
       }) {
    auto got = ParseInt(c.in, c.bits);
    // ASSERT leaves the test at the first failure, so the dereference below does not run on an
    // error.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct BadCase { const char* in; int bits; const Error* kind; };
  // "08" is a syntax error because its leading 0 selects octal, which has no digit 8.
  // 9223372036854775808 is out of range although the same digits with a minus sign pass above: the
  // negative side reaches one further.
  for (const BadCase& c : std::vector<BadCase>{
           {"", 64, &ErrSyntax}, {"abc", 64, &ErrSyntax}, {"1_", 64, &ErrSyntax}, {"_1", 64, &ErrSyntax},
           {"1__0", 64, &ErrSyntax}, {"08", 64, &ErrSyntax}, {"0x", 64, &ErrSyntax}, {" 1", 64, &ErrSyntax},
           {"--1", 64, &ErrSyntax}, {"9223372036854775808", 64, &ErrRange}, {"2147483648", 32, &ErrRange},
           {"-2147483649", 32, &ErrRange}, {"99999999999999999999999", 64, &ErrRange},
       }) {
    auto got = ParseInt(c.in, c.bits);
    ASSERT_FALSE(got) << c.in;
    EXPECT_TRUE(got.error().is(*c.kind)) << c.in << ": " << got.error().message();
  }
  EXPECT_EQ(ParseInt("x1").error().message(), R"(strconv.ParseInt: parsing "x1": invalid syntax)");
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_TRUE(ParseUint("18446744073709551616").error().is(ErrRange));
  // A minus sign is bad syntax for the unsigned parser, not a value out of range.
  EXPECT_TRUE(ParseUint("-1").error().is(ErrSyntax));

  for (auto [in, want] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
           {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}}) {
    EXPECT_EQ(*ParseBool(in), want) << in;
  }
  // Mixed case such as "tRUE" fails: the accepted spellings are a fixed list, not a comparison
  // that ignores case.
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad)) << bad;

  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("-2e3"), -2000);
  // A hexadecimal float has a power-of-two exponent: 1 * 2^-2 = 0.25.
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  // A finite text too large for a double is an error, while the spelled-out infinity above is a
  // value.
  EXPECT_TRUE(ParseFloat("1e400").error().is(ErrRange));
  for (const char* bad : {"", " 1", "1 ", "1.5x", "nan(1)", "e5"}) EXPECT_FALSE(ParseFloat(bad)) << bad;
}

TEST(FormatFloat, ShortestWithExponentOutsideTheUsualRange) {
  struct Case { double v; const char* want; };
  // Rows sit on both sides of the switch to exponent form: 100000 has exponent 5 and stays plain,
  // 1e6 does not; 0.0001 has exponent -4 and stays plain, 0.00001 does not.
  for (const Case& c : std::vector<Case>{
           {0, "0"}, {0.5, "0.5"}, {100000, "100000"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
           {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-1.5e-7, "-1.5e-07"}, {0.1, "0.1"},
           {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"},
       }) {
    // Comparing text lets NaN share the table, since NaN is unequal to itself as a number.
    EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  }
}

}  // namespace
}  // namespace base
