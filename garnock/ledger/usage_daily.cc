// The daily usage journal. The charge builds its lines; this build does not write them yet.
#include "garnock/ledger/usage_daily.h"

#include "garnock/controller/controller.h"

namespace garnock {

DailyLine Controller::dailyLineLocked(base::Time now, double charged, double prepaid, const Usage& u) {
  return DailyLine{.Day = dayOf(now), .At = now, .Tenant = u.Tenant, .Model = u.Model, .Request = u.RequestID,
                   .Charged = charged, .Prepaid = prepaid};
}

void Controller::dailyWrite(const DailyLine&) {}

}  // namespace garnock
