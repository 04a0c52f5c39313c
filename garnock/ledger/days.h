// UTC calendar days as the reports take them: "YYYY-MM-DD", nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace garnock {

// Midnight UTC of the day, or none when `day` is not exactly YYYY-MM-DD of a real date.
std::optional<base::Time> parseDay(std::string_view day);

// Days from `from` to `to` counted inclusively (1 for the same day).
int64_t daysInclusive(base::Time from, base::Time to);

// The days a report route covers: "to" defaults to `today`, "from" to six days before
// "to". False when "from" is left out and "to" is not a day, which the route refuses with
// 400 "to must be YYYY-MM-DD".
bool reportWindow(std::string from, std::string to, const std::string& today, std::string& outFrom,
                  std::string& outTo);

}  // namespace garnock
