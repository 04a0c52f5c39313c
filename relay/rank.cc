/*
 * Times a dial to each distinct relay under an `ID@Addr` key, lets the path selector order the
 * keys, and maps the ranked keys back to relay entries.
 */
#include <map>

#include "pki/identity.h"
#include "relay/dial.h"
#include "relay/pathsel/selector.h"
#include "relay/selector.h"

namespace relay {

std::vector<RelayInfo> Rank(const base::Context& ctx, const pki::Identity& id, const std::vector<RelayInfo>& list) {
  std::vector<std::string> keys;
  std::map<std::string, RelayInfo> byKey;
  for (const RelayInfo& r : list) {
    std::string key = r.ID + "@" + r.Addr;
    // `keys` keeps the order of `list`, which the sorted map would lose.
    if (byKey.emplace(key, r).second) keys.push_back(key);
  }
  if (keys.empty()) return {};
  auto sel = pathsel::New(keys);
  sel->Timeout = base::kSecond * 3;
  sel->Round(ctx, [&](const base::Context& tctx, const std::string& key) -> base::Result<base::Duration> {
    const base::Time start = base::SystemClock().Now();
    auto conn = dialRelay(tctx, id, byKey.at(key));
    if (!conn) return conn.error();
    // Measured before `Close`, so teardown does not count.
    base::Duration took = base::SystemClock().Now() - start;
    (*conn)->Close();
    return took;
  });
  std::vector<RelayInfo> out;
  for (const std::string& key : sel->Ranked()) out.push_back(byKey.at(key));
  return out;
}

}  // namespace relay
