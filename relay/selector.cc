/*
 * Converts relay entries to and from JSON and keeps the list, current index and failure count of
 * `Ranked` under one mutex. Reports from dials move the index or clear the count.
 */
#include "relay/selector.h"

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/log.h"

namespace relay {

nlohmann::ordered_json RelayInfo::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "id", ID);
  base::json::Put(o, "addr", Addr);
  return o;
}

void RelayInfo::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("addr", Addr);
}

RelayInfo Ranked::Current() {
  std::lock_guard lock(mu_);
  return list_.empty() ? RelayInfo{} : list_[i_];
}

void Ranked::OK(const RelayInfo& r) {
  std::lock_guard lock(mu_);
  if (!list_.empty() && list_[i_] == r) fails_ = 0;
}

void Ranked::Failed(const RelayInfo& r) {
  RelayInfo from, to;
  {
    std::lock_guard lock(mu_);
    // A late report about a relay no longer current must not count against its successor.
    if (list_.empty() || !(list_[i_] == r)) return;
    fails_++;
    if (fails_ < Threshold || list_.size() < 2) return;
    from = list_[i_];
    i_ = (i_ + 1) % list_.size();
    fails_ = 0;
    to = list_[i_];
  }
  base::log::Warn("relay failing; switching", {{"from", from.Addr}, {"to", to.Addr}});
  // Called after the lock is released, so the callback may call `Current` without deadlock.
  if (OnSwitch) OnSwitch(from, to);
}

void Ranked::Update(std::vector<RelayInfo> list) {
  if (list.empty()) return;
  std::lock_guard lock(mu_);
  RelayInfo cur = list_.empty() ? RelayInfo{} : list_[i_];
  const bool hadCurrent = !list_.empty();
  list_ = std::move(list);
  i_ = 0;
  // With failures pending, the new list starts from its first entry.
  if (!hadCurrent || fails_ != 0) return;
  for (size_t k = 0; k < list_.size(); k++) {
    if (list_[k] == cur) i_ = k;
  }
}

}  // namespace relay
