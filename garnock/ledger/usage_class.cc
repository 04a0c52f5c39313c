// The billing class of a served request: a confidential or secret request costs more only
// when the node proved, by a valid attestation, that it may hold such data.
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"
#include "garnock/records/data_class.h"

namespace garnock {

double Controller::classPrice(const std::string& dataClass) const {
  if (auto it = ClassPrice.find(dataClass); it != ClassPrice.end() && it->second > 0) return it->second;
  if (dataClass == "secret") return 2;
  if (dataClass == "confidential") return 1.5;
  return 1;
}

std::pair<std::string, double> Controller::paidClassLocked(base::Time now, const Usage& u) {
  if (u.DataClass != "confidential" && u.DataClass != "secret") return {"", 1};
  const base::Time t = u.At.IsZero() ? now : u.At;
  const AttestRecord* rec = attestByRefLocked(u.Attestation);
  if (rec != nullptr && rec->Claims.NodeID == u.NodeID && rec->validAt(t) &&
      DataClassRank(rec->Claims.Class) >= DataClassRank(u.DataClass)) {
    return {u.DataClass, classPrice(u.DataClass)};
  }
  if (DataClassRank(u.DataClass) > DataClassRank(baseClearanceLocked(u.NodeID))) {
    if (batchUndo != nullptr) batchUndo->keep(unattested, u.NodeID);
    ++unattested[u.NodeID];
    base::log::Warn("confidential request served without a valid attestation; billed as ordinary",
                    {{"request", u.RequestID}, {"node", u.NodeID}, {"class", u.DataClass}, {"ref", u.Attestation}});
  }
  return {"", 1};
}

}  // namespace garnock
