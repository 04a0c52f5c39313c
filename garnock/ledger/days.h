// UTC calendar days as the reports take them: "YYYY-MM-DD", nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time.h"

namespace garnock {

// Midnight UTC of the day, or none when `day` is not exactly YYYY-MM-DD of a real date.
std::optional<base::Time> parseDay(std::string_view day);

// Days from `from` to `to` counted inclusively (1 for the same day).
int64_t daysInclusive(base::Time from, base::Time to);

}  // namespace garnock
