#include "garnock/cmd/time_forms.h"

#include <optional>

namespace garnock {
namespace {

struct parts {
  std::string date;  // YYYY-MM-DD
  std::string time;  // HH:MM:SS
  std::string zone;  // "Z" or "+hh:mm"
};

std::optional<parts> split(std::string_view text) {
  if (!base::ParseRFC3339(text)) return std::nullopt;
  // A valid text has the date and time of day in fixed columns, then an optional
  // fraction, then the zone.
  parts p{std::string(text.substr(0, 10)), std::string(text.substr(11, 8)), ""};
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  std::string_view zone = text.substr(at);
  // An offset of zero reads as UTC, as it does in every other time this system prints.
  p.zone = (zone == "z" || zone == "Z" || zone == "+00:00" || zone == "-00:00") ? "Z" : std::string(zone);
  return p;
}

}  // namespace

std::string secondsForm(std::string_view rfc3339) {
  auto p = split(rfc3339);
  return p ? p->date + "T" + p->time + p->zone : std::string(rfc3339);
}

std::string dateTimeForm(std::string_view rfc3339) {
  auto p = split(rfc3339);
  return p ? p->date + " " + p->time : std::string(rfc3339);
}

std::string timeOfDayForm(std::string_view rfc3339) {
  auto p = split(rfc3339);
  return p ? p->time : std::string(rfc3339);
}

std::string secondsFormUTC(base::Time t) { return secondsForm(t.RFC3339()); }

}  // namespace garnock
