// Attestations run out: a node whose attested clearance was what let it serve its model
// loses the assignment once the attestation is no longer valid.
#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

// Ended attestation records stay this long for the operators' view, then go.
constexpr base::Duration kAttestKeep = base::kHour * 24 * 30;

}  // namespace

void Controller::lapseAttestationsLocked(base::Time now) {
  std::vector<std::string> lapsed;
  for (const auto& [node, ref] : attestCur) {
    if (!attestOfLocked(node, now)) lapsed.push_back(node);
  }
  // A lapsed record stays the node's current one, shown as no longer valid, until it is
  // purged below; only work it no longer clears is released.
  for (const std::string& node : lapsed) {
    auto a = assigned.find(node);
    if (a == assigned.end()) continue;
    auto m = modelOfLocked(node, a->second);
    if (!m) continue;
    if (std::string why = whyNotLocked(node, *m); !why.empty()) releaseLocked(node, "attestation lapsed; " + why);
  }
  std::erase_if(attestCur, [&](const auto& kv) {
    auto rec = attestRefs.find(kv.second);
    return rec != attestRefs.end() && now - rec->second.Until > kAttestKeep;
  });
  std::erase_if(attestRefs, [&](const auto& kv) { return now - kv.second.Until > kAttestKeep; });
}

}  // namespace garnock
