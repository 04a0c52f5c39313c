// An account's history, read from the account journal as it stands.
#include <deque>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/strconv.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::accountHistory(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  auto asked = base::ParseInt(r.query().Get("limit"));
  const int64_t limit = asked && *asked > 0 ? *asked : 1000;
  const std::string kind = r.query().Get("kind");
  // Neither mu nor jmu: the journal only grows, and a torn last line is not read.
  std::deque<AccountEntry> kept;
  auto read = readJournal([&](const std::string& t, const AccountEntry& e) {
    if (t != tenant || (!kind.empty() && e.Kind != kind)) return;
    kept.push_back(e);
    if (int64_t(kept.size()) > 2 * limit) kept.erase(kept.begin(), kept.end() - limit);
  });
  if (!read) return base::http::WriteError(w, "journal unreadable", 500);
  if (int64_t(kept.size()) > limit) kept.erase(kept.begin(), kept.end() - limit);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AccountEntry& e : kept) out.push_back(e.ToJSON());
  writeJSONResp(w, out);
}

}  // namespace garnock
