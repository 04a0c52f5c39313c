// The three forms in which the operator commands print times: RFC 3339 to the second,
// date and time ("2026-03-01 14:05:09") and time of day ("14:05:09").
//
// A time from an answer prints in the offset the answer wrote it in, so these take the
// answer's own text; the UTC forms take a base::Time, which holds no offset:
//
//   secondsForm("2026-03-01T14:05:09.25+02:00")  // "2026-03-01T14:05:09+02:00"
//   dateTimeForm("2026-03-01T14:05:09Z")         // "2026-03-01 14:05:09"
//
// Text that is not RFC 3339 comes back unchanged, so an odd answer still shows.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace garnock {

std::string secondsForm(std::string_view rfc3339);
std::string dateTimeForm(std::string_view rfc3339);
std::string timeOfDayForm(std::string_view rfc3339);

std::string secondsFormUTC(base::Time t);

}  // namespace garnock
