#include "client/platform/failover.h"

#include <algorithm>
#include <cstring>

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
    if (hosts.size() < 2) return base(ctx, std::move(req));
    // The body is held once, and each attempt reads it afresh.
    std::shared_ptr<const std::string> saved;
    if (req.bodyReader) {
      if (req.contentLength < 0 || req.contentLength > kReplayLimit) return base(ctx, std::move(req));
      std::string body;
      char buf[32 * 1024];
      for (;;) {
        auto n = req.bodyReader(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
        body.append(buf, *n);
      }
      req.bodyReader = nullptr;
      saved = std::make_shared<const std::string>(std::move(body));
    } else if (int64_t(req.body.size()) > kReplayLimit) {
      return base(ctx, std::move(req));
    } else if (!req.body.empty()) {
      saved = std::make_shared<const std::string>(std::move(req.body));
      req.body.clear();
    }

    const bool hostField = req.header.Has("Host");
    std::optional<base::Error> last;
    for (size_t i = 0; i < hosts.size(); i++) {
      base::http::ClientRequest attempt = req;
      attempt.url = u->scheme + "://" + hosts[i] + u->requestURI();
      if (hostField) attempt.header.Set("Host", hosts[i]);
      if (saved) {
        attempt.contentLength = int64_t(saved->size());
        attempt.bodyReader = [saved, pos = size_t(0)](char* buf, size_t n) mutable -> base::Result<size_t> {
          size_t k = std::min(n, saved->size() - pos);
          std::memcpy(buf, saved->data() + pos, k);
          pos += k;
          return k;
        };
      }
      auto sent = std::make_shared<bool>(false);
      attempt.onSend = [sent, outer = req.onSend] {
        *sent = true;
        if (outer) outer();
      };
      auto resp = base(ctx, std::move(attempt));
      if (resp) {
        eps->worked(hosts[i]);
        return resp;
      }
      if (ctx.Done() || *sent) return resp.error();
      if (i == 0) eps->failedFirst();
      last = resp.error();
    }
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
