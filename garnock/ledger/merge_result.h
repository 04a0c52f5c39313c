// What a merge of one account into another moved, or why it was refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace garnock {

struct MergeResult {
  std::string From{};               // "from"
  std::string To{};                 // "to"
  double Earned = 0;                // "earned"
  double Purchased = 0;             // "purchased"
  double Owed = 0;                  // "owed", omitted
  double Pending = 0;               // "pending", omitted
  int64_t Nodes = 0;                // "nodes", omitted
  int64_t Keys = 0;                 // "keys", omitted
  std::vector<std::string> KeyIDs;  // "key_ids", omitted
  double Forfeit = 0;               // "gift_left_behind", omitted: the gift that stays

  nlohmann::ordered_json ToJSON() const;
};

// A refused merge: the status to answer and its message.
struct mergeRefusal {
  int status = 0;
  std::string msg;
};

}  // namespace garnock
