// The GPU inventory that nvidia-smi prints, one comma-separated line per GPU, read into the
// facts that the GPU classes (manifest.h) classify.
//
// The package runs nothing: the caller runs the tool with each field list of
// InventoryQueries in order, until a run succeeds and gives at least one GPU:
//
//   for (const auto& fields : fit::InventoryQueries()) {
//     auto out = run("nvidia-smi", fit::SMIArgs(fields));
//     if (!out) continue;
//     auto gpus = fit::ParseNvidiaSMI(*out, fields);
//     if (!gpus.empty()) return gpus;
//   }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fit/classes.h"

namespace fit {

using SMIFields = std::vector<std::string_view>;

// The field lists to ask for, in order of preference; older tools lack some fields.
std::span<const SMIFields> InventoryQueries();

// The two arguments that ask nvidia-smi for the fields without header or units.
std::vector<std::string> SMIArgs(std::span<const std::string_view> fields);

// One HWFacts per GPU line of the tool's output for the given field list. Lines that do not
// fit the list, and lines without a name, are skipped; this never fails.
std::vector<HWFacts> ParseNvidiaSMI(std::string_view output,
                                    std::span<const std::string_view> fields);

}  // namespace fit
