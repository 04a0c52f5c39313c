// The chat page's web search, through the network's search service with the account key,
// over the gateway's transport (so Tor applies to it as well).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/url.h"
#include "base/strings.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

constexpr base::Duration kSearchCall = base::kSecond * 25;
constexpr int64_t kAnswerLimit = int64_t(1) << 20;
constexpr size_t kQueryChars = 200;

// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void registerChatSearch(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/chat/search", [&s](ResponseWriter& w, Request& r) {
    const std::string key = s.store.Key();
    if (key.empty()) return writeErr(w, 401, "请先登录");
    const std::string q(base::TrimSpace(r.query().Get("q")));
    if (q.empty() || characters(q) > kQueryChars) return writeErr(w, 400, "搜索内容为空或太长");
    std::string base = s.ChatSearch;
    while (base.ends_with('/')) base.pop_back();
    base::http::ClientRequest req;
    req.url = base + "/api/search?q=" + base::http::QueryEscape(q);
    req.timeout = kSearchCall;
    if (auto u = base::http::ParseURL(req.url); !u) return writeErr(w, 500, u.error().message());
    req.header.Set("Authorization", "Bearer " + key);
    auto [ctx, cancel] = base::WithTimeout(r.context(), kSearchCall);
    auto resp = s.platform->Transport()(ctx, std::move(req));
    if (!resp) {
      cancel();
      return writeErr(w, 502, "搜索暂时不可用");
    }
    std::string body;
    char buf[32 * 1024];
    while (int64_t(body.size()) < kAnswerLimit) {
      auto n = resp->Read(buf, size_t(std::min<int64_t>(sizeof buf, kAnswerLimit - int64_t(body.size()))));
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    cancel();
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(resp->status());
    (void)w.Write(body);
  });
}

}  // namespace client
