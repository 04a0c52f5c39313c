// Journal lines of the timed credit steps, and the reconciliation lines of releases and
// pruning, reach their files only after the save that holds their change: a crash before
// that save re-runs the step from the saved state, and each file then shows it once.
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
  std::vector<ReconLine> recon = std::move(heldRecon);
  heldRecon.clear();
  for (const ReconLine& l : recon) reconWrite(l);
  return true;
}

}  // namespace garnock
