// The previous values of what one change touched, so that a change whose save failed can
// be taken back without copying every record up front.
//
//   undoLog undo;
//   undo.keepAccount(accounts, tenant);   // before the account changes
//   undo.keep(keySpent, keyID);           // before the entry changes
//   ...
//   if (!saved) undo.undo(); else undo.commit();
//
// Only the first keep of a key counts: it holds the value from before the change. An
// account's journal log is kept by what falls out of it, not by a copy.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "garnock/controller/indexed_map.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {

class undoLog {
 public:
  undoLog() = default;
  undoLog(const undoLog&) = delete;
  undoLog& operator=(const undoLog&) = delete;
  ~undoLog() { commit(); }

  template <typename M>
  void keep(M& m, const std::string& key) {
    auto [at, first] = seen_.emplace(std::pair(static_cast<const void*>(&m), key), nullptr);
    if (!first) return;
    auto it = m.find(key);
    if (it == m.end()) {
      steps_.push_back([&m, key] { m.erase(key); });
    } else {
      at->second = &it->second;
      steps_.push_back([&m, key, old = it->second]() mutable { m[key] = std::move(old); });
    }
  }

  void keepAccount(indexedMap<std::shared_ptr<Account>>& accounts, const std::string& tenant);

  // Puts back every kept value, the latest change first.
  void undo();
  // Keeps the changes and lets go of the accounts. What the log kept is freed with the log,
  // so a caller that keeps it until after mu frees it outside mu.
  void commit();

  size_t size() const { return steps_.size(); }
  // Every (map, key) kept since the last undo or commit: what the change may have touched,
  // each with the address of its value in the map when it was there at the keep (else
  // null), so the change's new values are read without looking the keys up again. The
  // address holds only while nothing erased the entry since.
  const std::map<std::pair<const void*, std::string>, const void*>& touched() const { return seen_; }

 private:
  struct keptAccount {
    std::shared_ptr<Account> live;
    Account before;  // without its log
    size_t logSize = 0;
    std::vector<AccountEntry> dropped;
  };
  struct committed {
    std::map<std::pair<const void*, std::string>, const void*> seen;
    std::vector<std::function<void()>> steps;
    std::vector<std::unique_ptr<keptAccount>> accounts;
  };
  std::map<std::pair<const void*, std::string>, const void*> seen_;
  std::vector<std::function<void()>> steps_;
  std::vector<std::unique_ptr<keptAccount>> accounts_;
  std::vector<committed> committed_;
};

}  // namespace garnock
