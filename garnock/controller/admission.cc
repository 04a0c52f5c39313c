// Who may enrol: a one-time token, a static role token, or an identity the controller
// already knows that comes back within the re-enrol window.
#include "base/crypto/hash.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {

void Controller::noteIssuedLocked(const std::string& id, const std::string& role) {
  enrolled[id] = enrollment{role, Now()};
  if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
}

base::Result<std::string> Controller::admitLocked(const std::string& id, const std::string& role,
                                                  const std::string& token) {
  if (revoked.count(id) != 0) return ErrIdentityRevoked;
  // A controller certificate would let its holder act as this controller towards every
  // component; only enableTLS issues one, so no enrolment path leads there.
  if (role == "controller") return base::Error("the role controller cannot enrol");
  const base::Time now = Now();
  if (!token.empty()) {
    auto it = tokens.find(tokenHash(token));
    if (it == tokens.end()) {
      auto st = JoinTokens.find(role);
      if (st != JoinTokens.end() && base::crypto::ConstantTimeEqual(st->second, token)) {
        noteIssuedLocked(id, role);
        return std::string("static token");
      }
      return base::Error("invalid join token for this role");
    }
    joinToken& t = it->second;
    if (!t.UsedBy.empty()) return base::Error("join token already used");
    if (now > t.Expires) return base::Error("join token expired");
    if (t.Role != role) return base::Error("join token is for another role");
    if (!t.BindID.empty() && t.BindID != id) return base::Error("join token is bound to another identity");
    t.UsedBy = id;
    t.UsedAt = now;
    if (trust.count(id) == 0 && !t.Trust.empty()) trust[id] = t.Trust;
    if (owners.count(id) == 0 && !t.Owner.empty()) {
      owners[id] = canonicalLocked(t.Owner);
      if (!t.Device.empty()) nodeDevice[id] = t.Device;
    }
    noteIssuedLocked(id, role);
    return std::string("one-time token");
  }
  auto known = enrolled.find(id);
  if (known != enrolled.end() && known->second.Role == role) {
    if (now - known->second.Last > ReenrollWindow) {
      return base::Error("identity unseen for too long; a new join token is required");
    }
    noteIssuedLocked(id, role);
    return std::string("known identity");
  }
  return base::Error("a join token is required");
}

}  // namespace garnock
