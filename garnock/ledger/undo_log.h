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
// account's journal log is kept by what falls out of it, not by a copy. A usage batch keeps
// a few thousand keys under the controller mutex, so a keep costs one hashed look-up and
// one allocation.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
    kept* k = first(&m, key);
    if (k == nullptr) return;
    auto it = m.find(key);
    if (it == m.end()) {
      k->back = std::make_unique<erased<M>>(m, *k->key);
    } else {
      k->at = &it->second;
      k->back = std::make_unique<replaced<M>>(m, *k->key, it->second);
    }
  }

  void keepAccount(indexedMap<std::shared_ptr<Account>>& accounts, const std::string& tenant);
  // The same for an account whose slot the caller has found already (null: none).
  void keepAccount(indexedMap<std::shared_ptr<Account>>& accounts, const std::string& tenant,
                   std::shared_ptr<Account>* slot);

  // Puts back every kept value, the latest change first.
  void undo();
  // Keeps the changes and lets go of the accounts. What the log kept is freed with the log,
  // so a caller that keeps it until after mu frees it outside mu.
  void commit();

  size_t size() const { return order_.size(); }

  // One (map, key) kept since the last undo or commit: what the change may have touched,
  // with the address of its value in the map when it was there at the keep (else null), so
  // the change's new values are read without looking the keys up again. The address holds
  // only while nothing erased the entry since.
  struct touchedKey {
    const void* map;
    const std::string* key;
    const void* at;
  };
  // Every touched key, in the order of their first keeps: the caller that writes them in
  // key order sorts them there, outside the lock where it can.
  std::vector<touchedKey> touched() const;

 private:
  struct step {
    virtual ~step() = default;
    virtual void back() = 0;
  };
  template <typename M>
  struct erased final : step {
    erased(M& m, const std::string& key) : m(m), key(key) {}
    void back() override { m.erase(key); }
    M& m;
    const std::string& key;
  };
  template <typename M>
  struct replaced final : step {
    replaced(M& m, const std::string& key, const typename M::mapped_type& old) : m(m), key(key), old(old) {}
    void back() override { m[key] = std::move(old); }
    M& m;
    const std::string& key;
    typename M::mapped_type old;
  };
  struct keptAccount;

  struct kept {
    const void* map = nullptr;
    const std::string* key = nullptr;  // the one in seen_
    const void* at = nullptr;
    std::unique_ptr<step> back;
  };
  using seenKey = std::pair<const void*, std::string>;
  struct seenHash {
    size_t operator()(const seenKey& k) const {
      return std::hash<std::string_view>{}(k.second) ^ (std::hash<const void*>{}(k.first) * 0x9e3779b97f4a7c15ULL);
    }
  };
  // The entry of a first keep of (map, key), or null when the key was kept before.
  kept* first(const void* map, const std::string& key);

  struct batch {
    std::unordered_map<seenKey, kept, seenHash> seen;
    std::vector<kept*> order;
    std::vector<keptAccount*> accounts;
  };
  // The entries live in the hash's nodes, which stay put as it grows.
  std::unordered_map<seenKey, kept, seenHash> seen_;
  std::vector<kept*> order_;
  std::vector<keptAccount*> accounts_;  // owned by their entries
  std::deque<batch> committed_;
};

}  // namespace garnock
