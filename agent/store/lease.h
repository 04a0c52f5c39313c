// The lease of one agent: a sealed head "<agent>.lease" naming the one executor allowed to
// run the agent, until an expiry. The agent loop acquires it before it runs, renews it every
// third of its time to live and releases it at the end; a renewal that finds the head moved
// (ErrHeadMoved) means another executor took the agent over.
//
//   agent::Lease lease(store, keys, "hive-t1", hostName, agent::kDefaultLeaseTTL);
//   if (auto ok = lease.Acquire(ctx); !ok) {
//     if (auto held = agent::AsLeaseHeldError(ok.error())) ... held->Holder, held->Until ...
//   }
//   ... lease.Renew(ctx) ...; (void)lease.Release(ctx);
//
// An executor that restarts under the same holder name takes its own lease back at once;
// another takes it at its expiry or after a release. A Lease value has no lock: its user
// orders its renewals and its release.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/store/keyring.h"
#include "agent/store/store.h"
#include "base/context.h"
#include "base/time.h"

namespace agent {

inline const base::Error& ErrLeaseHeld = base::Sentinel("another executor holds the lease");
// Reported by the agent loop when renewals keep failing for longer than the time to live.
inline const base::Error& ErrLeaseLost = base::Sentinel("the lease could not be renewed");

inline constexpr base::Duration kDefaultLeaseTTL = base::kSecond * 60;

// Another executor holds an unexpired lease.
struct LeaseHeldError {
  std::string Holder;
  base::Time Until;

  // "another executor holds the lease: <holder>, until <expiry, whole seconds, RFC 3339>"
  std::string Error() const;
  static const base::Error& Unwrap() { return ErrLeaseHeld; }
  // The error value, which is ErrLeaseHeld through is() and gives this back through
  // AsLeaseHeldError.
  base::Error err() const;
};

// The LeaseHeldError that `err` is or wraps.
std::optional<LeaseHeldError> AsLeaseHeldError(const base::Error& err);

class Lease {
 public:
  Lease(std::shared_ptr<Store> store, std::shared_ptr<const Keyring> keys, std::string_view agent, std::string holder,
        base::Duration ttl, const base::Clock& clock = base::SystemClock());

  // Takes the lease unless another executor holds it unexpired (a LeaseHeldError).
  base::Result<void> Acquire(const base::Context& ctx);
  // Extends the lease from the version this value last wrote; ErrHeadMoved when another
  // executor took it meanwhile.
  base::Result<void> Renew(const base::Context& ctx);
  // Ends the lease (its expiry one second ago), so any executor acquires it at once.
  base::Result<void> Release(const base::Context& ctx);

  // Who holds the lease by the store's record, for the panel: an expired lease is still
  // reported (the caller compares Until with its clock); a lease never written gives an
  // empty holder and the zero time. Writes nothing.
  struct Holding {
    std::string Holder;
    base::Time Until;
  };
  base::Result<Holding> Current(const base::Context& ctx) const;

  uint64_t version() const { return version_; }
  const std::string& name() const { return name_; }
  base::Duration ttl() const { return ttl_; }
  const base::Clock& clock() const { return *now_; }

 private:
  base::Result<void> write(const base::Context& ctx, uint64_t from, base::Time expires);

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Keyring> keys_;
  std::string name_;
  std::string holder_;
  base::Duration ttl_;
  uint64_t version_ = 0;
  const base::Clock* now_;
};

}  // namespace agent
