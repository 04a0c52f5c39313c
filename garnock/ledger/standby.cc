// Standby credits: spend-only credits for volunteers whose nodes stay online and ready.
#include "garnock/controller/controller.h"

namespace garnock {

// Accrual is off unless a rate is set, and this build pays no standby credits yet: the
// step keeps its once-a-minute rhythm so that the reaper's order stays as it will be.
bool Controller::standbyLocked(base::Time now) {
  if (StandbyRate <= 0) return false;
  if (!standbyAt.IsZero() && now - standbyAt < base::kMinute) return false;
  standbyAt = now;
  return false;
}

}  // namespace garnock
