/*
 * Takes back the changes made since the last commit by replaying one saved step per touched key,
 * latest first. The first keep of a key makes its entry, and later keeps of that key do nothing.
 * An account is saved without its log: a hook on the live account collects the entries that fall
 * out, and the undo joins them with what is left. That hook points into the undo's own step, so
 * both undo and commit take it off before the step can be freed.
 */
#include "garnock/ledger/undo_log.h"

namespace garnock {

struct undoLog::keptAccount final : step {
  std::shared_ptr<Account> live;
  Account before;  // without its log
  size_t logSize = 0;
  std::vector<AccountEntry> dropped;

  void back() override {
    // What fell out, then what is left, is the log before the change and then its entries.
    std::vector<AccountEntry> log = std::move(dropped);
    // For example, a log of a, b, c that gained d and dropped a holds b, c, d; with logSize 3 the
    // result is a, b, c again.
    for (AccountEntry& e : live->Log) {
      if (log.size() >= logSize) break;
      log.push_back(std::move(e));
    }
    // The saved copy was made while the sink was moved out, so the live one must be set aside
    // before the assignment overwrites it.
    auto sink = std::move(live->sink);
    *live = std::move(before);
    live->Log = std::move(log);
    live->sink = std::move(sink);
    live->trimmed = nullptr;
  }
};

undoLog::kept* undoLog::first(const void* map, const std::string& key) {
  auto [it, made] = seen_.try_emplace(seenKey{map, key});
  if (!made) return nullptr;
  kept& k = it->second;
  k.map = map;
  k.key = &it->first.second;
  order_.push_back(&k);
  return &k;
}

void undoLog::keepAccount(indexedMap<std::shared_ptr<Account>>& accounts, const std::string& tenant) {
  auto it = accounts.find(tenant);
  keepAccount(accounts, tenant, it == accounts.end() ? nullptr : &it->second);
}

void undoLog::keepAccount(indexedMap<std::shared_ptr<Account>>& accounts, const std::string& tenant,
                          std::shared_ptr<Account>* slot) {
  if (slot == nullptr || *slot == nullptr) {
    // With no account there yet, the plain keep is enough: its undo erases whatever the change
    // adds.
    keep(accounts, tenant);
    return;
  }
  kept* k = first(&accounts, tenant);
  if (k == nullptr) return;
  k->at = slot;
  auto step = std::make_unique<keptAccount>();
  step->live = *slot;
  Account& a = *step->live;
  // Neither the log nor the two hooks are copied: the undo keeps the live ones.
  std::vector<AccountEntry> log = std::move(a.Log);
  auto sink = std::move(a.sink);
  auto trimmed = std::move(a.trimmed);
  step->before = a;
  a.Log = std::move(log);
  a.sink = std::move(sink);
  a.trimmed = std::move(trimmed);
  step->logSize = a.Log.size();
  keptAccount* raw = step.get();
  a.trimmed = [raw](AccountEntry&& e) { raw->dropped.push_back(std::move(e)); };
  accounts_.push_back(raw);
  k->back = std::move(step);
}

std::vector<undoLog::touchedKey> undoLog::touched() const {
  std::vector<touchedKey> out;
  out.reserve(order_.size());
  for (const kept* k : order_) out.push_back({k->map, k->key, k->at});
  return out;
}

void undoLog::undo() {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if ((*it)->back) (*it)->back->back();
  }
  order_.clear();
  seen_.clear();
  accounts_.clear();
}

void undoLog::commit() {
  for (keptAccount* k : accounts_) k->live->trimmed = nullptr;
  if (order_.empty()) return;
  batch& b = committed_.emplace_back();
  // Moving the map keeps its nodes in place, so the pointers in order and accounts stay valid.
  b.seen = std::move(seen_);
  b.order = std::move(order_);
  b.accounts = std::move(accounts_);
  order_.clear();
  seen_.clear();
  accounts_.clear();
}

}  // namespace garnock
