// The checks the controller command makes on its inputs before anything listens: catalog
// rules of the picture engine and of autoscaling, the front list, and the manifests every
// model needs once mutual TLS is on. Each returns the first failure as its message.
//
//   for (const auto& m : catalog) if (auto ok = garnock::validateSDModel(m); !ok) ...;
//   auto fronts = garnock::parseFronts("10.0.0.1:443=eu,10.0.0.2:443");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "garnock/records/catalog_model.h"
#include "garnock/records/state_records_reach.h"

namespace pki {
class CA;
}

namespace garnock {

// The stable-diffusion.cpp rules of one entry of kind "sdcpp"; other kinds pass.
base::Result<void> validateSDModel(const CatalogModel& m);
// The availability target, replica ceiling and warm schedule of every entry.
base::Result<void> validateScaling(const std::vector<CatalogModel>& catalog);
// "-fronts": host:port[=site] items, comma-separated, blanks trimmed, empty items skipped.
base::Result<std::vector<Front>> parseFronts(std::string_view list);
// Every model but ComfyUI's carries its sha256 and size; with a two-tier CA also a
// root-signed manifest that verifies and matches the entry.
base::Result<void> checkCatalogManifests(const std::vector<CatalogModel>& catalog, const pki::CA& ca);

// Splits "host:port" ("[v6]:port" for IPv6); false without a port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace garnock
