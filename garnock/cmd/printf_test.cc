#include "garnock/cmd/printf.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace garnock {
namespace {

TEST(Printf, FormsOfTheOperatorTemplates) {
  struct tc {
    std::string got, want;
  };
  const std::string id(32, 'a');
  const std::vector<tc> cases = {
      {Sprintf("%-24s|", {"alice"}), "alice                   |"},
      {Sprintf("%12.2f|", {3.14159}), "        3.14|"},
      {Sprintf("%12.2f|", {-1234567.891}), " -1234567.89|"},
      {Sprintf("%.12s", {id}), std::string(12, 'a')},
      {Sprintf("%.12s", {"short"}), "short"},
      {Sprintf("kyc %q", {"a\"b\n"}), "kyc \"a\\\"b\\n\""},
      {Sprintf("kyc %q", {""}), "kyc \"\""},
      {Sprintf("checked %3.0f%%", {0.5 * 100}), "checked  50%"},
      {Sprintf("%2d|%4d|%d", {5, int64_t(12345), -3}), " 5|12345|-3"},
      {Sprintf("%10.4f", {10.0}), "   10.0000"},
      {Sprintf("%.2f %.4f", {int64_t(7), 0.5}), "7.00 0.5000"},
      {Sprintf("%s %s", {"billing:", true}), "billing: true"},
      // Widths and cuts count characters, so a name in another script still lines up.
      {Sprintf("%-8s|", {"h\xc3\xa9llo"}), "h\xc3\xa9llo   |"},
      {Sprintf("%.3s", {"h\xc3\xa9llo"}), "h\xc3\xa9l"},
      {Sprintf("%5.2f|", {std::nan("")}), "  NaN|"},
      // A faulty template shows in the output instead of reading past its operands.
      {Sprintf("%d and %s", {1}), "1 and %!s(MISSING)"},
      {Sprintf("100%", {}), "100%"},
      {Sprintf("%x", {1}), "%x"},
  };
  for (const tc& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace garnock
