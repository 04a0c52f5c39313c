// The table of the catalog's data files, generated from agent/catalog/agents when the
// program is built: "catalog.json" and "ui_specs/<category>.json".
#pragma once

#include <span>
#include <string_view>

namespace agent {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedCatalogFiles();

}  // namespace agent
