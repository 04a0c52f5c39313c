/*
 * Checks the time forms on one table of inputs, odd text included, and the UTC form on one parsed
 * time.
 */
#include "garnock/cmd/time_forms.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"

namespace garnock {
namespace {

TEST(TimeForms, KeepTheOffsetTheAnswerCarried) {
  struct tc {
    std::string text, seconds, dateTime, timeOfDay;
  };
  // Row three would carry into the next year if its fraction were rounded; it must be cut.
  const std::vector<tc> cases = {
      {"2026-03-01T14:05:09.25+02:00", "2026-03-01T14:05:09+02:00", "2026-03-01 14:05:09", "14:05:09"},
      {"2026-03-01T14:05:09Z", "2026-03-01T14:05:09Z", "2026-03-01 14:05:09", "14:05:09"},
      {"2026-12-31T23:59:59.999999999-05:30", "2026-12-31T23:59:59-05:30", "2026-12-31 23:59:59", "23:59:59"},
      {"2026-03-01T14:05:09+00:00", "2026-03-01T14:05:09Z", "2026-03-01 14:05:09", "14:05:09"},
      // Not a time: shown as it came.
      {"soon", "soon", "soon", "soon"},
      {"", "", "", ""},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(secondsForm(c.text), c.seconds) << c.text;
    EXPECT_EQ(dateTimeForm(c.text), c.dateTime) << c.text;
    EXPECT_EQ(timeOfDayForm(c.text), c.timeOfDay) << c.text;
  }
  auto t = base::ParseRFC3339("2026-03-01T14:05:09.5+02:00");
  ASSERT_TRUE(t);
  // 14:05:09.5 at +02:00 is 12:05:09.5 in UTC; the half second is dropped and the zone prints as
  // Z.
  EXPECT_EQ(secondsFormUTC(*t), "2026-03-01T12:05:09Z");
}

}  // namespace
}  // namespace garnock
