// Account names as charges and owners resolve them.
#include "garnock/controller/controller.h"

namespace garnock {

namespace {
// A merge chain is made one merge at a time by operators; eight links is far beyond any
// real chain and keeps a loop (A into B into A) from holding `mu` for ever.
constexpr int kMaxMergeMoves = 8;
}  // namespace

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
