// The daily usage journal: one line per usage record taken into account, beside the state
// file. Only the fields the charge fills are here yet.
#pragma once

#include <string>

#include "base/time.h"

namespace garnock {

struct DailyLine {
  std::string Day{};
  base::Time At{};
  std::string Tenant{};
  std::string Model{};
  std::string Request{};
  double Charged = 0;
  double Prepaid = 0;
};

}  // namespace garnock
