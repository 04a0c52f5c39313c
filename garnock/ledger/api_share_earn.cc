// API-share earnings: the spend-only part of what a shared API's requests were paid with.
#include "garnock/controller/controller.h"

namespace garnock {

// Not booked in this build. What it changes (apiPaid) it keeps in batchUndo first.
void Controller::noteAPIPaidLocked(base::Time, double, double, const Usage&) {}

}  // namespace garnock
