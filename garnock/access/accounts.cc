// Accounts as charges, credits and owners find them, merged names resolved, and the one
// rule for whether a name is taken.
#include "garnock/controller/controller.h"

namespace garnock {

namespace {
// A merge chain is made one merge at a time by operators; eight links is far beyond any
// real chain and keeps a loop (A into B into A) from holding `mu` for ever.
constexpr int kMaxMergeMoves = 8;
}  // namespace

Account& Controller::accountLocked(const std::string& tenant) {
  auto& slot = accounts[tenant];
  if (!slot) {
    slot = std::make_shared<Account>();
    slot->Tenant = tenant;
    slot->sink = journalSink(tenant);
  }
  return *slot;
}

bool Controller::tenantExistsLocked(const std::string& name) const {
  if (auto it = accounts.find(name); it != accounts.end() && it->second != nullptr) return true;
  for (const auto& [id, k] : apiKeys) {
    if (k.Tenant == name) return true;
  }
  return false;
}

std::string Controller::canonicalLocked(const std::string& tenant) const {
  std::string name = tenant;
  for (int i = 0; i < kMaxMergeMoves; ++i) {
    auto it = accounts.find(name);
    if (it == accounts.end() || it->second == nullptr || it->second->MergedInto.empty()) break;
    name = it->second->MergedInto;
  }
  return name;
}

}  // namespace garnock
