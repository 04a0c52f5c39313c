/*
 * Wraps a transport so that a request walks the host list of `Endpoints` until one host answers.
 * `RoundTrip` takes the list once per request and sends a fresh copy to each host in turn. It
 * reports the host that answered through `worked` and a failed first host through `failedFirst`,
 * so one request's outcome shapes the order for the next.
 */
#include "client/platform/failover.h"

#include <algorithm>

#include "base/http/url.h"

namespace client {
namespace {

struct failover {
  std::shared_ptr<Endpoints> eps;
  base::http::RoundTripFunc base;

  base::Result<base::http::ClientResponse> RoundTrip(const base::Context& ctx, base::http::ClientRequest req) const {
    auto u = base::http::ParseURL(req.url);
    if (!u || u->scheme != "https") return base(ctx, std::move(req));
    std::vector<std::string> hosts = eps->order(u->host);
    // An empty list means a foreign host and a single entry leaves nowhere to go on to, so neither
    // needs its body held.
    if (hosts.size() < 2) return base(ctx, std::move(req));
    // The body is held once, and each attempt reads it afresh.
    auto held = holdBody(req);
    if (!held) return held.error();
    if (!held->replayable) return base(ctx, std::move(req));

    const bool hostField = req.header.Has("Host");
    std::optional<base::Error> last;
    for (size_t i = 0; i < hosts.size(); i++) {
      base::http::ClientRequest attempt = req;
      attempt.url = u->scheme + "://" + hosts[i] + u->requestURI();
      if (hostField) attempt.header.Set("Host", hosts[i]);
      replayBody(attempt, held->bytes);
      // The hook shares ownership of the flag because `attempt` is moved away before the flag is
      // read.
      auto sent = std::make_shared<bool>(false);
      attempt.onSend = [sent, outer = req.onSend] {
        *sent = true;
        if (outer) outer();
      };
      auto resp = base(ctx, std::move(attempt));
      // Any response counts as an answer, a 503 included; only a transport error can lead to the
      // next host.
      if (resp) {
        eps->worked(hosts[i]);
        return resp;
      }
      if (ctx.Done() || *sent) return resp.error();
      if (i == 0) eps->failedFirst();
      last = resp.error();
    }
    // At least two hosts were tried to get here, so `last` is set.
    return *last;
  }
};

}  // namespace

base::http::RoundTripFunc NewFailover(std::shared_ptr<Endpoints> eps, base::http::RoundTripFunc base) {
  auto f = std::make_shared<failover>(failover{std::move(eps), std::move(base)});
  return [f](const base::Context& ctx, base::http::ClientRequest req) { return f->RoundTrip(ctx, std::move(req)); };
}

base::http::RoundTripFunc DefaultTransport(base::http::ClientOptions options) {
  auto c = std::make_shared<base::http::Client>(std::move(options));
  return [c](const base::Context& ctx, base::http::ClientRequest req) { return c->Do(ctx, std::move(req)); };
}

}  // namespace client
