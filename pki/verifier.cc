/*
 * Builds the predicates that compare a server's claimed role and ID with the wanted ones, and
 * derives the ALPN list by probing such a predicate, so the role need not be passed separately.
 */
#include "pki/verifier.h"

namespace pki {

Verifier ExpectRole(std::string role) {
  return [role = std::move(role)](std::string_view gotRole, std::string_view) -> base::Result<void> {
    if (gotRole != role) return base::Errorf("server is a {}, want {}", gotRole, role);
    return base::Ok();
  };
}

Verifier ExpectID(std::string role, std::string id) {
  return [role = std::move(role), id = std::move(id)](std::string_view gotRole,
                                                      std::string_view gotID) -> base::Result<void> {
    if (gotRole != role || gotID != id) return base::Errorf("server is {}/{}, want {}/{}", gotRole, gotID, role, id);
    return base::Ok();
  };
}

std::vector<std::string> alpnFor(const Verifier& v) {
  if (!v) return {};
  // An ExpectID verifier with a non-empty ID refuses all three probes, so it gets no names.
  if (v("relay", "")) return {"duvra-relay/1"};
  if (v("controller", "")) return {"duvra-ctl/1", "http/1.1"};
  if (v("ledger", "")) return {"duvra-ledger/1", "http/1.1"};
  return {};
}

}  // namespace pki
