/*
 * Runs a table of texts through ParseUniqueObject, each with its expected error message or an
 * empty one for success, then dumps one result to compare its content.
 */
#include "base/json_unique.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base::json {
namespace {

TEST(ParseUniqueObject, AnObjectWithNoNameRepeatedAndNotTooDeep) {
  // The outer object counts as one level, so nested(3) gives {"a":[[]]}; levels must be at least
  // 1.
  const auto nested = [](int levels) {
    return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct row {
    std::string text, err;  // no err: read
  } rows[] = {
      {R"( {"k":1,"x":{"k":2},"y":{"k":3}} )", ""},
      {R"({"k":1,"k":1})", "a member is given twice"},
      {R"({"x":[{"k":1,"k":2}]})", "a member is given twice"},
      {"[1]", "not a JSON object"},
      {R"({"k":1} {})", "not a JSON object"},
      {"", "not a JSON object"},
      {nested(1000), ""},
      {nested(1001), "not a JSON object"},
      {nested(100000), "not a JSON object"},
  };
  for (const auto& r : rows) {
    auto j = ParseUniqueObject(r.text);
    // Keeps failure messages short, as the deepest row is about 200,000 characters long.
    const std::string shown = r.text.substr(0, 40);
    if (r.err.empty()) {
      ASSERT_TRUE(j) << shown << ": " << j.error().message();
      EXPECT_TRUE(j->is_object()) << shown;
    } else {
      ASSERT_FALSE(j) << shown;
      EXPECT_EQ(j.error().message(), r.err) << shown;
    }
  }
  EXPECT_EQ(ParseUniqueObject(R"({"k":"v","n":{"m":[1]}})")->dump(), R"({"k":"v","n":{"m":[1]}})");
}

}  // namespace
}  // namespace base::json
