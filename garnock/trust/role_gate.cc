/*
 * Admits or refuses a node for a model by the roles it reports, and holds the process-wide mode
 * that settles a mismatch. A node with no roles or a matching one is admitted before the lock is
 * taken; only a mismatch reads the mode and, in shadow, the set of pairs already warned about.
 * Mode and set share one mutex and last as long as the process.
 */
#include "garnock/trust/role_gate.h"

#include <mutex>
#include <set>

#include "base/log.h"
#include "base/strconv.h"

namespace garnock {
namespace {

std::mutex gateMu;
std::string gateMode = "shadow";
std::set<std::string> warned;  // node ID, "|", role

std::string reportedRoles(const Descriptor& d) {
  std::string out;
  for (const RoleCert& r : d.Roles) out += (out.empty() ? "" : ",") + r.Role + ":" + r.State;
  return out;
}

}  // namespace

// The mode is checked before the lock, so a refused value leaves the previous mode in force.
base::Result<void> setRoleGate(std::string_view mode) {
  if (mode != "off" && mode != "shadow" && mode != "enforce") {
    return base::Error("-role-gate: " + base::Quote(mode) + " is not off, shadow or enforce");
  }
  std::lock_guard lock(gateMu);
  gateMode = std::string(mode);
  return base::Ok();
}

std::string roleGate() {
  std::lock_guard lock(gateMu);
  return gateMode;
}

bool roleAllowed(const std::string& node, const Descriptor& d, const CatalogModel& m) {
  if (d.Roles.empty()) return true;
  const std::string role = m.RoleName();
  for (const RoleCert& r : d.Roles) {
    if (r.Role == role && (r.State == "ok" || r.State == "derived")) return true;
  }
  std::lock_guard lock(gateMu);
  if (gateMode == "off") return true;
  if (gateMode == "enforce") return false;
  // insert tells whether the pair is new: a second model with the same role on the same node logs
  // nothing.
  if (warned.insert(node + "|" + role).second) {
    base::log::Warn("role gate (shadow): the node does not report the role this model needs; placed anyway",
                    {{"node", node}, {"model", m.Name}, {"role", role}, {"reports", reportedRoles(d)}});
  }
  return true;
}

}  // namespace garnock
