/*
 * Holds a cache of revocation lists, one per address, and refuses a certificate chain when a held
 * list names one of its certificates. Check takes the lock, renews the cache through
 * fetchAllLocked and fetch when it is due, then walks the chain against whatever lists are held. A
 * failed download leaves that address's earlier list in place, so an older list goes on revoking.
 */
#include "attestation/fetch.h"
#include "attestation/snp.h"
#include "base/log.h"
#include "base/strconv.h"

namespace attestation {

namespace {
constexpr base::Duration kCRLTimeout = base::kSecond * 30;
constexpr size_t kCRLBodyLimit = 4 << 20;
}  // namespace

base::Result<base::crypto::CRL> snpCRLs::fetch(const base::Context& ctx, const std::string& url) {
  std::shared_ptr<base::http::Client> client = Client;
  if (!client) {
    if (!defaultClient_) defaultClient_ = clientWithTimeout(kCRLTimeout);
    client = defaultClient_;
  }
  auto body = fetchBody(ctx, *client, url, kCRLTimeout, kCRLBodyLimit);
  if (!body) return body.error();
  auto crl = base::crypto::CRL::Parse(*body);
  if (!crl) return crl.error().wrap("not a CRL");
  // A signature by one of the issuers is enough. A list that none of them signed becomes an error
  // here, so it never enters lists_.
  for (const auto& issuer : Issuers) {
    if (crl->SignedBy(issuer)) return *crl;
  }
  return base::Error("the list is not signed by a pinned AMD root");
}

std::optional<base::Error> snpCRLs::fetchAllLocked(const base::Context& ctx, base::Time now) {
  bool all = true;
  std::optional<base::Error> ended;
  for (const std::string& url : URLs) {
    // Read from the system clock, since `now` is the caller's appraisal time, and read anew for
    // each address because each fetch has its own time-out.
    const base::Time fetchDeadline = base::SystemClock().Now() + kCRLTimeout;
    auto crl = fetch(ctx, url);
    if (!crl) {
      base::log::Warn("AMD revocation list not fetched; keeping the one there is", {{"url", url}, {"err", crl.error()}});
      if (!ended) ended = requestEnded(ctx, crl.error(), fetchDeadline);
      all = false;
      continue;
    }
    lists_.insert_or_assign(url, *crl);
  }
  // After a partial failure the lists stay due, so the next check past MinGap tries again.
  if (all) at_ = now;
  return ended;
}

base::Result<void> snpCRLs::Check(const base::Context& ctx, const std::vector<base::crypto::Certificate>& chain,
                                  base::Time now) {
  auto held = mu_.Lock(ctx);
  if (!held) return held.error();
  const base::Duration refresh = Refresh > base::Duration() ? Refresh : base::kHour * 12;
  const base::Duration minGap = MinGap > base::Duration() ? MinGap : base::kMinute;
  const bool due = at_.IsZero() || now - at_ >= refresh;
  if (due && (tried_.IsZero() || now - tried_ >= minGap)) {
    // Set before the fetches, so a failed refresh also starts the gap.
    tried_ = now;
    // A refresh cut short by the request's end fails the request.
    if (auto err = fetchAllLocked(ctx, now)) return *err;
  }
  if (lists_.empty()) return base::Error("snp: AMD's revocation list has not been fetched yet");
  // Each certificate is paired with its issuer, the next in the chain; the last has no such
  // partner and is not looked up.
  for (size_t i = 0; i + 1 < chain.size(); i++) {
    const auto& cert = chain[i];
    const auto& issuer = chain[i + 1];
    for (const auto& [url, list] : lists_) {
      // A serial number is unique only within its issuer, so a list counts only against
      // certificates of the issuer that signed it.
      if (list.SignedBy(issuer) && list.Revokes(cert.serialNumber())) {
        return base::Errorf("snp: certificate {} is revoked by AMD", base::Quote(cert.subjectCommonName()));
      }
    }
  }
  return base::Ok();
}

}  // namespace attestation
