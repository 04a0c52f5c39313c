/*
 * Keeps an executor's claim on an agent as a sealed holder and expiry in a versioned head.
 * Acquire, Renew and Release all end in write, which swaps the head and remembers the new version.
 * Acquire starts from the version it reads in the store, the other two from the remembered one, so
 * they need a successful Acquire first. A refused Acquire packs holder and expiry into a chain of
 * error causes, which AsLeaseHeldError unpacks.
 */
#include "agent/store/lease.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace agent {
namespace {

// The marks under a LeaseHeldError's text that carry its holder and expiry; see
// AsLeaseHeldError. The last one wraps ErrLeaseHeld, so is() finds the sentinel.
const base::Error& kLeaseHeldMark = base::Sentinel("lease held", ErrLeaseHeld);

struct LeaseRecord {
  std::string holder;
  base::Time expires;

  std::string JSON() const {
    nlohmann::ordered_json o;
    o["holder"] = holder;
    o["expires"] = expires;
    return base::json::Canonical(o);
  }
  void ReadJSON(const base::json::Reader& r) {
    r.get("holder", holder);
    r.get("expires", expires);
  }
};

}  // namespace

std::string LeaseHeldError::Error() const {
  // Only the text is cut to whole seconds; err() keeps the untruncated expiry in the chain.
  return fmt::format("{}: {}, until {}", ErrLeaseHeld.message(), Holder, Until.Truncate(base::kSecond).RFC3339());
}

base::Error LeaseHeldError::err() const {
  // The order is text, holder, expiry, mark, and AsLeaseHeldError depends on it.
  return base::Error(Error(), base::Error(Holder, base::Error(Until.RFC3339(), kLeaseHeldMark)));
}

std::optional<LeaseHeldError> AsLeaseHeldError(const base::Error& err) {
  // Tries each error as the top of that chain. If one more error wraps it, the first pass finds
  // the expiry where the mark should be, moves down one and matches.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    const base::Error* holder = e->cause();
    const base::Error* until = holder ? holder->cause() : nullptr;
    if (until == nullptr || until->cause() == nullptr || !(*until->cause() == kLeaseHeldMark)) continue;
    auto t = base::ParseRFC3339(until->message());
    if (!t) return std::nullopt;
    return LeaseHeldError{holder->message(), *t};
  }
  return std::nullopt;
}

Lease::Lease(std::shared_ptr<Store> store, std::shared_ptr<const Keyring> keys, std::string_view agent,
             std::string holder, base::Duration ttl, const base::Clock& clock)
    : store_(std::move(store)),
      keys_(std::move(keys)),
      name_(std::string(agent) + ".lease"),
      holder_(std::move(holder)),
      ttl_(ttl),
      now_(&clock) {}

base::Result<void> Lease::write(const base::Context& ctx, uint64_t from, base::Time expires) {
  LeaseRecord rec{holder_, expires};
  auto v = store_->CASHead(ctx, name_, from, keys_->seal("lease", rec.JSON()));
  if (!v) return v.error();
  // Set only after a successful swap, so a value that lost the lease keeps its old version and its
  // later renewals fail as well.
  version_ = *v;
  return base::Ok();
}

base::Result<void> Lease::Acquire(const base::Context& ctx) {
  auto head = store_->GetHead(ctx, name_);
  if (!head) return head.error();
  // Version 0 means the lease was never written, so there is no record to unseal.
  if (head->Version != 0) {
    auto plain = keys_->open("lease", head->Data);
    if (!plain) return plain.error();
    LeaseRecord rec;
    if (auto ok = base::json::Decode(*plain, rec); !ok) return ok.error();
    // The same holder name skips the expiry test. For others the expiry instant itself is already
    // free: a lease until 60 s is refused at 59 s and granted at 60 s.
    if (rec.holder != holder_ && now_->Now().Before(rec.expires)) {
      return LeaseHeldError{rec.holder, rec.expires}.err();
    }
  }
  // Swaps from the version read above, so if two executors both find the lease free, only one of
  // them gets it.
  return write(ctx, head->Version, now_->Now() + ttl_);
}

base::Result<Lease::Holding> Lease::Current(const base::Context& ctx) const {
  auto head = store_->GetHead(ctx, name_);
  if (!head) return head.error();
  if (head->Version == 0) return Holding{};
  auto plain = keys_->open("lease", head->Data);
  if (!plain) return plain.error();
  LeaseRecord rec;
  if (auto ok = base::json::Decode(*plain, rec); !ok) return ok.error();
  return Holding{rec.holder, rec.expires};
}

// Does not look at the expiry: a lease that has run out but that nobody has taken is simply
// extended.
base::Result<void> Lease::Renew(const base::Context& ctx) { return write(ctx, version_, now_->Now() + ttl_); }

base::Result<void> Lease::Release(const base::Context& ctx) {
  // Putting the expiry a second back frees the lease even for an executor whose clock runs up to a
  // second behind this one.
  return write(ctx, version_, now_->Now() - base::kSecond);
}

}  // namespace agent
