// The generation threads that "local-speed.json" keeps beside the speeds: one member that
// no model name can be (names begin with a letter or a digit and file names hold no "/"),
// whose value is an object, so that a reader that takes the numbers as speeds and passes
// over the rest reads the file as it did:
//
//   {"/threads": {"qwen3:8b": {"threads": 4, "tps": 11.2, "machine": "...", "engine": "..."}},
//    "qwen3:8b": 10.9}
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "client/engines/local_runner.h"

namespace client {

inline constexpr std::string_view kThreadsMember = "/threads";

// The records of the member's value; anything that is not a whole record is passed over.
void readThreadRecords(const nlohmann::ordered_json& member, std::map<std::string, keptThreads>& into);
nlohmann::ordered_json threadRecordsJSON(const std::map<std::string, keptThreads>& recs);

}  // namespace client
