// The hive pieces that the side pages need: the preview frame in which a stored space page
// or a built app runs, and the relays of the agents' briefings and approvals to the hive
// dispatcher at the platform gateway.
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "client/pages/page_tree.h"
#include "client/pages/routes.h"
#include "client/pages/server.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

// Inline scripts and styles run, nothing reaches the network, the page gets an origin of
// its own and only the client's own pages may frame it.
constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; "
    "sandbox allow-scripts";

constexpr int64_t kRelayBodyLimit = 16 << 10;
constexpr int64_t kRelayAnswerLimit = 1 << 20;
constexpr base::Duration kRelayLimit = base::kSecond * 8;

void previewPage(ResponseWriter& w, Request& r) {
  w.header().Set("Content-Security-Policy", std::string(kPreviewPolicy));
  w.header().Set("X-Frame-Options", "SAMEORIGIN");
  ServePageFile(w, r, "hive/preview.html");
}

// The pages treat an unreachable dispatcher like one with nothing to report.
void emptyLists(ResponseWriter& w) {
  writeJSON(w, 200, ordered_json{{"briefings", ordered_json::array()}, {"approvals", ordered_json::array()}});
}

// Reads up to `limit` bytes of the body; what does not fit is left unread, and a read
// that fails keeps what came before it.
std::string bodyPrefix(Request& r, int64_t limit) {
  std::string out;
  char buf[4096];
  while (int64_t(out.size()) < limit) {
    auto n = r.Read(buf, size_t(std::min<int64_t>(sizeof buf, limit - int64_t(out.size()))));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void relay(Server& s, ResponseWriter& w, Request& r, const std::string& method, const std::string& path) {
  const std::string key = s.store.Key();
  std::string base = s.platform ? s.platform->Base() : "";
  while (base.ends_with('/')) base.pop_back();
  if (key.empty() || base.empty()) return emptyLists(w);
  base::http::ClientRequest out;
  out.method = method;
  out.url = base + path;
  if (method == "POST") {
    out.body = bodyPrefix(r, kRelayBodyLimit);
    out.header.Set("Content-Type", "application/json");
  }
  out.header.Set("Authorization", "Bearer " + key);
  // A client of its own over the plain transport, outside the gateway client's failover:
  // a slow dispatcher must not hold the page for longer than the limit.
  base::http::Client client(base::http::ClientOptions{.timeout = kRelayLimit});
  auto [ctx, cancel] = base::WithTimeout(r.context(), kRelayLimit);
  auto resp = client.Do(ctx, std::move(out));
  if (!resp) {
    cancel();
    return emptyLists(w);
  }
  std::string answer;
  (void)resp->ReadUpTo(answer, kRelayAnswerLimit);
  cancel();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(resp->status());
  (void)w.Write(answer);
}

// The ID goes on as one path segment: a "/" or ".." in it cannot reach another gateway
// route with the stored key.
std::string segment(Request& r) { return base::http::PathEscape(r.PathValue("id")); }

}  // namespace

void registerHiveRelayRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/hive/briefings",
             [&s](ResponseWriter& w, Request& r) { relay(s, w, r, "GET", "/hive/v1/briefings?unread=1"); });
  mux.Handle("POST /api/hive/briefings/{id}/read", [&s](ResponseWriter& w, Request& r) {
    relay(s, w, r, "POST", "/hive/v1/briefings/" + segment(r) + "/read");
  });
  mux.Handle("GET /api/hive/approvals",
             [&s](ResponseWriter& w, Request& r) { relay(s, w, r, "GET", "/hive/v1/approvals"); });
  mux.Handle("POST /api/hive/approvals/{id}/resolve", [&s](ResponseWriter& w, Request& r) {
    relay(s, w, r, "POST", "/hive/v1/approvals/" + segment(r) + "/resolve");
  });
}

void registerHivePreview(base::http::Mux& mux) { mux.Handle("GET /console/preview.html", previewPage); }

}  // namespace client
