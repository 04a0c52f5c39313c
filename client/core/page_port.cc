/*
 * Finds out who answers at a page address by sending a GET and reducing the reply to its status
 * and whether it has the `X-Duvra` header. The ownership checks use the header alone, while
 * waitLocalHealth repeats the request and uses the status alone.
 */
#include "client/core/page_port.h"

#include <optional>

#include "base/http/client.h"
#include "client/settings/usual_port.h"

namespace client {
namespace {

// The status of a GET of `url`, whether it carried `X-Duvra`; none when nothing answered.
struct Answer {
  int status = 0;
  bool duvra = false;
};

std::optional<Answer> get(const base::Context& ctx, const std::string& url, base::Duration timeout) {
  base::http::ClientOptions opts;
  opts.timeout = timeout;
  opts.connectTimeout = timeout;
  // The client lives for one request, so an idle connection would have no later use.
  opts.maxIdlePerHost = 0;
  base::http::Client client(opts);
  auto resp = client.Get(ctx, url);
  if (!resp) return std::nullopt;
  return Answer{resp->status(), resp->header().Has("X-Duvra")};
}

}  // namespace

bool answersAsClient(const std::string& page, base::Duration timeout) {
  auto a = get(base::Background(), page, timeout);
  return a && a->duvra;
}

bool heldByClient(const std::string& page) { return answersAsClient(page, base::kSecond * 2); }

bool clientRunning() { return heldByClient("http://" + UsualListen() + "/"); }

// `page` must end in "/", because "healthz" is appended as it is.
bool waitLocalHealth(const base::Context& ctx, const std::string& page) {
  auto [limited, cancel] = base::WithTimeout(ctx, base::kSecond * 5);
  bool healthy = false;
  while (!limited.Done()) {
    auto a = get(limited, page + "healthz", base::kSecond);
    if (a && a->status == 200) {
      healthy = true;
      break;
    }
    // The pause ends early, and the loop with it, once `limited` is done.
    if (limited.Wait(base::kMillisecond * 25)) break;
  }
  cancel();
  return healthy;
}

}  // namespace client
