#include "garnock/ledger/undo_log.h"

namespace garnock {

void undoLog::keepAccount(indexedMap<std::shared_ptr<Account>>& accounts, const std::string& tenant) {
  auto it = accounts.find(tenant);
  if (it == accounts.end() || it->second == nullptr) {
    keep(accounts, tenant);
    return;
  }
  auto [at, first] = seen_.emplace(std::pair(static_cast<const void*>(&accounts), tenant), &it->second);
  if (!first) return;
  auto k = std::make_unique<keptAccount>();
  k->live = it->second;
  Account& a = *k->live;
  // Neither the log nor the two hooks are copied: the undo keeps the live ones.
  std::vector<AccountEntry> log = std::move(a.Log);
  auto sink = std::move(a.sink);
  auto trimmed = std::move(a.trimmed);
  k->before = a;
  a.Log = std::move(log);
  a.sink = std::move(sink);
  a.trimmed = std::move(trimmed);
  k->logSize = a.Log.size();
  keptAccount* raw = k.get();
  a.trimmed = [raw](AccountEntry&& e) { raw->dropped.push_back(std::move(e)); };
  steps_.push_back([raw] {
    Account& live = *raw->live;
    // What fell out, then what is left, is the log before the change and then its entries.
    std::vector<AccountEntry> log = std::move(raw->dropped);
    for (AccountEntry& e : live.Log) {
      if (log.size() >= raw->logSize) break;
      log.push_back(std::move(e));
    }
    auto sink = std::move(live.sink);
    live = std::move(raw->before);
    live.Log = std::move(log);
    live.sink = std::move(sink);
    live.trimmed = nullptr;
  });
  accounts_.push_back(std::move(k));
}

void undoLog::undo() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  steps_.clear();
  seen_.clear();
  accounts_.clear();
}

void undoLog::commit() {
  for (auto& k : accounts_) k->live->trimmed = nullptr;
  if (seen_.empty() && steps_.empty() && accounts_.empty()) return;
  committed_.push_back({std::move(seen_), std::move(steps_), std::move(accounts_)});
  steps_.clear();
  seen_.clear();
  accounts_.clear();
}

}  // namespace garnock
