// The relays of the agents' briefings and approvals to the hive dispatcher at the platform
// gateway. The pages show nothing rather than an error when the dispatcher is away.
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "client/platform/platform.h"
#include "client/pages/routes.h"
#include "client/pages/server.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::ordered_json;

constexpr int64_t kRelayBodyLimit = 16 << 10;
constexpr int64_t kRelayAnswerLimit = 1 << 20;
constexpr base::Duration kRelayLimit = base::kSecond * 8;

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

void relayHiveProactive(Server& s, ResponseWriter& w, Request& r, const std::string& method, const std::string& path) {
  const std::string key = s.store.Key();
  std::string base = s.platform ? s.platform->Base() : "";
  while (base.ends_with('/')) base.pop_back();
  if (key.empty() || base.empty()) return emptyLists(w);
  auto target = base::http::ParseURL(base + path);
  if (!target) return writeErr(w, 502, target.error().message());
  // The key goes to the gateway over https only, or to one on this computer.
  if (target->scheme != "https" && !(target->scheme == "http" && loopbackHost(target->hostname()))) {
    return writeErr(w, 502, "网关地址要以 https:// 开头：只有这台电脑上的网关才用明文 http");
  }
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

// The ID goes on as one path segment with every byte but letters, digits, "-", "_" and "~"
// escaped: a "/", "?", "#" or ".." in it cannot reach another gateway route with the
// stored key.
std::string segment(Request& r) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : r.PathValue("id")) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void hiveBriefingsGet(Server& s, ResponseWriter& w, Request& r) {
  relayHiveProactive(s, w, r, "GET", "/hive/v1/briefings?unread=1");
}
void hiveBriefingReadPost(Server& s, ResponseWriter& w, Request& r) {
  relayHiveProactive(s, w, r, "POST", "/hive/v1/briefings/" + segment(r) + "/read");
}
void hiveApprovalsGet(Server& s, ResponseWriter& w, Request& r) {
  relayHiveProactive(s, w, r, "GET", "/hive/v1/approvals");
}
void hiveApprovalResolvePost(Server& s, ResponseWriter& w, Request& r) {
  relayHiveProactive(s, w, r, "POST", "/hive/v1/approvals/" + segment(r) + "/resolve");
}

}  // namespace

void registerHiveRelayRoutes(Server& s, base::http::Mux& mux) {
  using relayRoute = void (*)(Server&, ResponseWriter&, Request&);
  auto on = [&](std::string_view pattern, relayRoute fn) {
    mux.Handle(pattern, [&s, fn](ResponseWriter& w, Request& r) { fn(s, w, r); });
  };
  on("GET /api/hive/briefings", hiveBriefingsGet);
  on("POST /api/hive/briefings/{id}/read", hiveBriefingReadPost);
  on("GET /api/hive/approvals", hiveApprovalsGet);
  on("POST /api/hive/approvals/{id}/resolve", hiveApprovalResolvePost);
}

}  // namespace client
