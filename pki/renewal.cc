// Renewal of an identity's certificate, and the loop that keeps it valid.
#include <algorithm>
#include <thread>

#include "base/http/client.h"
#include "base/json.h"
#include "base/log.h"
#include "pki/enroll.h"

namespace pki {

namespace http = base::http;

// Counts from five minutes after notBefore: a leaf valid from 11:55 to 13:00 has a lifetime of 60
// minutes, not 65.
base::Duration lifetime(const base::crypto::Certificate& leaf) {
  return leaf.notAfter() - (leaf.notBefore() + base::kMinute * 5);
}

// Due once less than a third of the lifetime is left, so a 60-minute leaf renews in its last 20
// minutes. It stays true after expiry, when the difference is negative.
bool Identity::NeedsRenewal(base::Time now) const {
  const base::crypto::Certificate& leaf = Cert()->leaf;
  return leaf.notAfter() - now < lifetime(leaf) / 3;
}

base::Result<void> Identity::Renew(const base::Context& ctx, std::string_view url) {
  auto client = HTTPClient(ExpectRole("controller"));
  http::ClientRequest req;
  req.method = "POST";
  req.url = routeURL(url, "/v1/renew");
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->status() != 200) return base::Error("renew: " + refusalText(*resp));
  auto body = resp->ReadAll(1 << 20);
  if (!body) return body.error();
  EnrollResponse answer;
  if (auto ok = base::json::Decode(*body, answer); !ok) return ok.error();
  // Contact is recorded once the answer decodes, even if SetCert then refuses the certificate.
  Contacted();
  return SetCert(answer.certPEM);
}

// A positive interval is used as given. Otherwise it is a twentieth of the lifetime within 5 to 60
// seconds: 10 minutes gives 30 seconds, an hour gives 180 and is cut to 60.
base::Duration renewalCheckInterval(base::Duration interval, const base::crypto::Certificate& leaf) {
  if (interval > base::Duration()) return interval;
  return std::clamp(lifetime(leaf) / 20, base::kSecond * 5, base::kSecond * 60);
}

void Identity::Maintain(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                        base::Duration interval, std::string_view joinToken) {
  // Worked out once from the starting certificate; later renewals do not change it. The result is
  // above zero, which the tick loop below needs in order to end.
  interval = renewalCheckInterval(interval, Cert()->leaf);
  const std::string controller(url), ca(caPEM), token(joinToken);
  std::thread watcher([this, ctx, controller] { WatchRevocations(ctx, controller); });

  auto check = [&] {
    // Expiry is judged below by this time, taken before Renew, so a certificate that runs out
    // during the attempt is not re-enrolled until a later pass.
    base::Time now = clock_.Now();
    if (!NeedsRenewal(now)) return;
    base::Result<void> r = Renew(ctx, controller);
    // Once expired, mutual TLS cannot succeed any more: enrol again, first as a known
    // identity, then with the join token when there is one.
    if (!r && now > Cert()->leaf.notAfter()) {
      auto again = enrollPEM(ctx, controller, ca, Self.Role, key_, "", clock_);
      if (!again && !token.empty()) again = enrollPEM(ctx, controller, ca, Self.Role, key_, token, clock_);
      if (!again) {
        r = again.error();
      } else if (again->identity->Self != Self) {
        r = base::Errorf("re-enrolled as {}/{}, want {}/{}", again->identity->Self.Role, again->identity->Self.ID,
                         Self.Role, Self.ID);
      } else {
        // Reached only when the role and ID are unchanged, so a certificate for another identity
        // is never installed here.
        cert_.store(again->identity->Cert());
        Contacted();
        persistCert(again->certPEM);
        r = base::Ok();
      }
    }
    // After cancellation neither outcome is logged, so a request cut short by shutdown raises no
    // warning.
    if (ctx.Done()) return;
    if (!r) {
      base::log::Warn("certificate renewal failed; will retry",
                      {{"err", r.error()}, {"expires", Cert()->leaf.notAfter()}});
      return;
    }
    base::log::Info("certificate renewed", {{"role", Self.Role},
                                            {"id", Self.ID},
                                            {"expires", Cert()->leaf.notAfter().Truncate(base::kSecond)}});
  };

  // The first check runs at once. With a 60-second interval, a pass that ends 130 seconds after
  // the start moves the next tick to 180, not to three checks in a row.
  base::Time next = clock_.Now();
  for (;;) {
    check();
    base::Time now = clock_.Now();
    while (next <= now) next = next + interval;  // a slow pass skips the ticks it missed
    if (clock_.Sleep(ctx, next - now)) break;
  }
  // The watcher uses this object, and destroying a thread that is still joinable would end the
  // process.
  watcher.join();
}

}  // namespace pki
