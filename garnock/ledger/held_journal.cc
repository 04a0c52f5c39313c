// Journal lines of the timed credit steps reach the account journal only after the save
// that holds their change: a crash before that save re-runs the step from the saved
// state, and the journal then shows each release once.
#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::holdJournalLocked() { jheld = &heldLines; }

bool Controller::saveHeldLocked() {
  if (jheld == &heldLines) jheld = nullptr;
  if (auto saved = saveLocked(); !saved) {
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    return false;
  }
  std::vector<journalLine> lines = std::move(heldLines);
  heldLines.clear();
  for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
  return true;
}

}  // namespace garnock
