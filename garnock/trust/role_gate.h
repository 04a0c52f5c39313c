// The role gate: whether a node's measured roles let it serve a model. A node that reports
// no roles is admitted; one that reports the model's role with the state "ok" or
// "derived" is admitted; otherwise the process-wide mode decides: "off" admits,
// "enforce" refuses, and "shadow" (the mode at start) admits and warns once per node and
// role, so operators can see what enforcing would change before they turn it on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "garnock/records/catalog_model.h"
#include "garnock/records/records.h"

namespace garnock {

// Sets the mode from the controller's -role-gate flag.
base::Result<void> setRoleGate(std::string_view mode);
std::string roleGate();

bool roleAllowed(const std::string& node, const Descriptor& d, const CatalogModel& m);

}  // namespace garnock
