/*
 * Treats a day as its UTC midnight, so counting and stepping days is plain 24-hour arithmetic; a
 * report's missing start is derived from its end.
 */
#include "garnock/ledger/days.h"

#include <string>

#include "garnock/controller/controller.h"

namespace garnock {

std::optional<base::Time> parseDay(std::string_view day) {
  // RFC 3339 checks the digits and the calendar; the length keeps "2024-1-5" out.
  if (day.size() != 10) return std::nullopt;
  auto t = base::ParseRFC3339(std::string(day) + "T00:00:00Z");
  if (!t) return std::nullopt;
  return *t;
}

int64_t daysInclusive(base::Time from, base::Time to) {
  return (to - from).nanoseconds() / (base::kHour * 24).nanoseconds() + 1;
}

bool reportWindow(std::string from, std::string to, const std::string& today, std::string& outFrom,
                  std::string& outTo) {
  if (to.empty()) to = today;
  if (from.empty()) {
    auto last = parseDay(to);
    if (!last) return false;
    // Six days back makes seven inclusive: "to" of 2024-01-07 gives "from" of 2024-01-01.
    from = dayOf(*last - base::kHour * 24 * 6);
  }
  // With "from" given, neither string has been parsed here.
  outFrom = std::move(from);
  outTo = std::move(to);
  return true;
}

}  // namespace garnock
