/*
 * Keeps the current and previous keys and the replay table behind one lock. A request finds its
 * key with keyFor, then passes that key to firstUse, which files the envelope's ID under the key's
 * own end time.
 */
#include "garnock/node/e2e_endpoint.h"

#include <cstring>

#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace garnock {

E2EEndpoint::E2EEndpoint(const base::Clock& clock, size_t cap) : now_(clock), cap_(cap) {}

void E2EEndpoint::SetKey(e2e::PrivateKey priv, std::string ref, base::Time until) {
  auto next = std::make_shared<E2EKey>(E2EKey{std::move(priv), std::move(ref), until, base::Time()});
  std::lock_guard lock(mu_);
  if (cur_) {
    cur_->retired = now_.Now();
    old_ = std::move(cur_);
  }
  cur_ = std::move(next);
}

std::shared_ptr<const E2EKey> E2EEndpoint::keyFor(std::string_view ref) {
  std::lock_guard lock(mu_);
  const base::Time now = now_.Now();
  // Strictly greater: a key replaced exactly 120 seconds ago still serves.
  if (old_ && now - old_->retired > kE2EKeyGrace) old_.reset();
  for (const auto& k : {cur_, old_}) {
    if (k && k->ref == ref && k->until > now) return k;
  }
  return nullptr;
}

FirstUse E2EEndpoint::firstUse(std::string_view id, const E2EKey& key) {
  const ID bin = idOf(id);
  std::lock_guard lock(mu_);
  forgetExpiredLocked(now_.Now());
  // Tested before the cap, so a replay is reported as one even when the table is full.
  if (seen_.contains(bin)) return FirstUse::kReplayed;
  if (seen_.size() >= cap_) return FirstUse::kFull;
  seen_.insert(bin);
  expiry_[key.until + kE2EKeyGrace].push_back(bin);
  return FirstUse::kFirst;
}

size_t E2EEndpoint::seenCount() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void E2EEndpoint::forgetExpiredLocked(base::Time now) {
  // The groups are in time order, so the loop can stop at the first one not yet due.
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    for (const ID& id : expiry_.begin()->second) seen_.erase(id);
    expiry_.erase(expiry_.begin());
  }
}

// Replay IDs are 16 bytes in hex; any other text is reduced to 16 bytes of its hash, so
// the table never holds more than 16 bytes an ID.
E2EEndpoint::ID E2EEndpoint::idOf(std::string_view text) {
  auto raw = base::HexDecode(text);
  // The length check also keeps the two 8-byte copies below within the string.
  std::string bytes = raw && raw->size() == 16 ? *raw : base::crypto::SHA256(text).substr(0, 16);
  ID id;
  std::memcpy(&id.hi, bytes.data(), 8);
  std::memcpy(&id.lo, bytes.data() + 8, 8);
  return id;
}

}  // namespace garnock
