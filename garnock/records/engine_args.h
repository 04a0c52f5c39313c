// The llama.cpp server arguments that a catalog entry may pass to the engines that run it,
// each with its bound or its allowed words. The controller checks an entry's "engine_args"
// when it accepts the entry and the node checks them again before they reach an engine's
// command line, so nothing outside this table is ever passed on.
//
//   if (auto r = garnock::checkEngineArgs({"-b", "512", "-fa", "on"}); !r) ...;
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace garnock {

struct engineArgSpec {
  int64_t min = 0;                   // smallest allowed whole number
  int64_t max = 0;                   // largest allowed whole number
  std::vector<std::string> oneOf{};  // when not empty: the allowed words instead of a number
  bool list = false;                 // with oneOf: a comma-separated list of those words
};

// Exact argument text to its rule; the short and long form of one argument are two entries.
const std::map<std::string, engineArgSpec>& engineArgLimits();

// Accepts an empty list or pairs of an argument and its value that all follow the table;
// otherwise the first problem, a sentence that starts with "engine_args".
base::Result<void> checkEngineArgs(const std::vector<std::string>& args);

}  // namespace garnock
