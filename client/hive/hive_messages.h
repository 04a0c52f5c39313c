// Messages the person leaves for one of their agents: "messages.jsonl" in the agent folder,
// one JSON record a line, only ever appended. Each record goes out in one write to a file
// opened for appending, so concurrent senders need no lock.
//
//   auto m = client::HiveSendMessage(store, id, "  先别删照片 ");   // m->Text == "先别删照片"
//   auto all = client::HiveMessages(store, id);                      // in file order
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace client {

struct HiveBotMessage {
  std::string Role;  // "owner" for the person
  std::string Text;
  base::Time At;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The longest line of the messages file that is read; a longer one ends the list.
inline constexpr size_t kHiveMessageLineMax = size_t(1) << 20;

std::string hiveMessagesPath(const std::string& dataDir, std::string_view id);

// The records in file order, skipping lines that do not decode or have no text; an agent
// without messages has an empty list. bad_id, not_found.
base::Result<std::vector<HiveBotMessage>> HiveMessages(Store& store, std::string_view id);
// Appends an "owner" record of the trimmed text; no_task for an empty one, bad_id,
// not_found.
base::Result<HiveBotMessage> HiveSendMessage(Store& store, std::string_view id, std::string_view text);

}  // namespace client
