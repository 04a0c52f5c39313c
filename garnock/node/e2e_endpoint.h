// The node's end-to-end endpoint: the keys that encrypted requests are sealed to, and the
// table of envelopes already offered.
//
// The node attestor installs a fresh key with SetKey each time the controller accepts an
// attestation that commits to it; the key it replaces keeps opening requests for 120
// seconds more (never past its own validity), so senders that fetched the previous
// attestation just before the switch are still served. Every metering proxy of the node
// shares the one endpoint, which lives as long as the process:
//
//   auto endpoint = std::make_shared<garnock::E2EEndpoint>();
//   // the attestor's key callback, once the controller accepted the attestation:
//   endpoint->SetKey(std::move(key.priv), ref, validUntil);
//   proxy->setE2E(endpoint);                 // every proxy the node builds
//
// Replays. Each envelope's replay ID (e2e::EncID) is kept until the validity of the key
// it was sealed to has ended plus 120 seconds; after that no key can open it, so
// forgetting it is safe however long keys live. The table holds at most a fixed number of
// IDs (kReplayCap); while it is full, new envelopes are turned away rather than letting
// a flood of requests grow the node's memory or push out IDs that still matter. At the
// default cap of 1,000,000 IDs the table takes about 60 MB, 60 bytes an ID
// (e2e_serve_bench measures it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "e2e/keys.h"

namespace garnock {

// How long a replaced key still opens requests, and how long past a key's validity its
// envelopes' IDs are kept.
inline constexpr base::Duration kE2EKeyGrace = base::kSecond * 120;
// The most replay IDs the endpoint keeps at once.
inline constexpr size_t kReplayCap = 1'000'000;

// One installed key. Never changed once made, apart from `retired` under the endpoint's
// lock, so a request may go on using the entry it found after the lock is released.
struct E2EKey {
  e2e::PrivateKey priv;
  std::string ref;    // the attestation reference that named the key
  base::Time until;   // the end of that attestation's validity
  base::Time retired; // when it stopped being the current key
};

// What offering a replay ID gives.
enum class FirstUse {
  kFirst,     // never seen: recorded now
  kReplayed,  // seen before
  kFull,      // the table is full; nothing recorded
};

class E2EEndpoint {
 public:
  explicit E2EEndpoint(const base::Clock& clock = base::SystemClock(), size_t cap = kReplayCap);

  // Makes `priv` the current key; the current one becomes the previous, and an earlier
  // previous key is dropped.
  void SetKey(e2e::PrivateKey priv, std::string ref, base::Time until);

  // The usable key named by `ref`: the current or, within its grace, the previous one,
  // and only while its validity lasts; null otherwise.
  std::shared_ptr<const E2EKey> keyFor(std::string_view ref);

  // Records the replay ID of an envelope sealed to `key`, kept until key.until plus the
  // grace. Expired IDs are forgotten first.
  FirstUse firstUse(std::string_view id, const E2EKey& key);

  // The number of replay IDs held.
  size_t seenCount();

 private:
  struct ID {
    uint64_t hi = 0, lo = 0;
    friend bool operator==(const ID&, const ID&) = default;
  };
  struct IDHash {
    size_t operator()(const ID& id) const noexcept { return size_t(id.hi ^ (id.lo * 0x9e3779b97f4a7c15ULL)); }
  };
  static ID idOf(std::string_view text);
  void forgetExpiredLocked(base::Time now);

  std::mutex mu_;
  std::shared_ptr<E2EKey> cur_;
  std::shared_ptr<E2EKey> old_;
  // Every ID held, and the same IDs grouped by when they may be forgotten: there are
  // only as many groups as keys, so forgetting is a look at the earliest group.
  std::unordered_set<ID, IDHash> seen_;
  std::map<base::Time, std::vector<ID>> expiry_;
  const base::Clock& now_;
  const size_t cap_;
};

}  // namespace garnock
