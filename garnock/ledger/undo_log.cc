#include "garnock/ledger/undo_log.h"

namespace garnock {

void undoLog::keepAccount(std::map<std::string, std::shared_ptr<Account>>& accounts, const std::string& tenant) {
  auto it = accounts.find(tenant);
  if (it == accounts.end() || it->second == nullptr) {
    keep(accounts, tenant);
    return;
  }
  if (!seen_.emplace(static_cast<const void*>(&accounts), tenant).second) return;
  auto k = std::make_unique<keptAccount>();
  k->live = it->second;
  Account& a = *k->live;
  std::vector<AccountEntry> log = std::move(a.Log);
  k->before = a;
  a.Log = std::move(log);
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
  steps_.clear();
  seen_.clear();
  accounts_.clear();
}

}  // namespace garnock
