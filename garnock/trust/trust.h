// Trust levels, data-class clearance and territories: which nodes may serve which models.
//
// A node's stored trust level ("volunteer", "partner", "owned", or none) decides the
// highest data class it may see; a valid attestation raises that to the attested class
// and makes the node's effective level "tee". A model's territory exclusions keep it off
// nodes that report one of those countries (or the EU as a whole). The Controller
// operations that read its maps are declared in controller.h and defined in trust.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "garnock/records/catalog_model.h"

namespace garnock {

// True when a model with these exclusions must not run on a node of `country`. A node
// that reports no valid country never runs a model that has exclusions.
bool territoryExcluded(std::string_view country, const std::vector<std::string>& territories);

// Each exclusion of each entry must be "EU" or two letters once normalised.
base::Result<void> validateTerritories(const std::vector<CatalogModel>& catalog);

}  // namespace garnock
