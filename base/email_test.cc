/*
 * Runs NormalizeEmail over a table of addresses, where an empty expected result means that the
 * text is refused.
 */
#include "base/email.h"

#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Email, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The entry a@b@c fails because the split is at the last @, which leaves a@b as a local part,
  // and that may not contain an @. Outer white space is trimmed, but a space inside the local part
  // is refused.
  for (const Case& c : std::vector<Case>{
           {"you@example.com", "you@example.com"},
           {"  You.Me+tag@Example.COM \n", "you.me+tag@example.com"},
           {"a@b", "a@b"},
           {"a@[10.0.0.1]", "a@[10.0.0.1]"},
           {"", ""},
           {"plain", ""},
           {"@example.com", ""},
           {"you@", ""},
           {"you@example..com", ""},
           {"you@.example.com", ""},
           {"Name <you@example.com>", ""},
           {"<you@example.com>", ""},
           {"a@b, c@d", ""},
           {"you@example.com (comment)", ""},
           {"\"quoted\"@example.com", ""},
           {"a b@example.com", ""},
           {"a@b@c", ""},
           {".you@example.com", ""},
           {"you.@example.com", ""},
           {"you..me@example.com", ""},
           {" Alice@Example.ORG ", "alice@example.org"},
           {"\xc3\xa9l\xc3\xa8ve@exemple.fr", "\xc3\xa9l\xc3\xa8ve@exemple.fr"},
       }) {
    EXPECT_EQ(base::NormalizeEmail(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace base
