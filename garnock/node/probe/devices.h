// What a node learns about its accelerators from an engine build's own tools, and how it
// limits itself and its engines to some of the machine's GPUs.
//
// The probe runs a llama.cpp build's device lister and benchmark and decides with verdict
// whether the build really uses the devices it lists:
//
//   auto devices = parseListDevices(listing);        // "Available devices:" and one line each
//   auto bench = parseBench(benchJSON);              // rates from `llama-bench -o json`
//   BackendStatus st = verdict("cuda", devices, bench ? &*bench : nullptr, err, true);
//
// "-devices 0,1" (or GPU/MIG UUIDs) sets the visible-devices variables of this process
// once at start (applyDeviceSubset); an engine is limited further to its assignment's cards
// with cardEnv.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "garnock/records/records.h"

namespace garnock {

std::vector<Device> parseListDevices(std::string_view text);

base::Result<BenchResult> parseBench(std::string_view json);

// `bench` and `benchErr` may both be absent.
BackendStatus verdict(const std::string& engine, const std::vector<Device>& devices, const BenchResult* bench,
                      const std::optional<base::Error>& benchErr, bool gpuBuild);

bool benchUsedDevice(std::string_view backends, const std::vector<Device>& devices);

// The numbers of a "-devices" list, each 0 to 63, repeats dropped.
base::Result<std::vector<int>> deviceList(std::string_view text);

base::Result<void> applyDeviceSubset(std::string_view text);
base::Result<void> applyDeviceUUIDs(std::string_view text);

// `env` ("NAME=value" entries) limited to the assignment's cards, which count within the
// devices that the node itself sees.
std::vector<std::string> cardEnv(const std::vector<std::string>& env, const std::vector<std::string>& cards);

}  // namespace garnock
