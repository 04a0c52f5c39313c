/*
 * Builds the shared server object and decides, request by request, what reaches the routes. guard
 * sets the reply headers and then checks in a fixed order: the Host name, the Origin, the user
 * behind the connection, the session with its extra header, and the update drain; the first check
 * that fails writes the answer and ends the request. The session value is made once in the
 * constructor and compared by hasSession, while the path tests at the end of the file tell guard
 * which requests need no session, may use the local API token or count as work.
 */
#include "client/pages/server.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/header.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/platform/failover.h"
#include "client/pages/listen_addr.h"
#include "client/api/local_api.h"
#include "client/platform/install.h"
#include "client/settings/brand.h"
#include "client/system/terminal.h"

namespace client {
namespace {

// With 'none' as the default, a kind of resource not named here is blocked. Inline scripts and
// styles are blocked too, since 'self' does not cover them, so pages must keep both in files of
// their own.
constexpr const char* kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-src 'self'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

constexpr base::Duration kStepAsideDelay = base::kMillisecond * 1500;

// guard calls this before its first check, so refusals carry these headers as well. A handler runs
// later and can still replace one.
void setReplyHeaders(base::http::Header& h) {
  h.Set("Content-Security-Policy", kContentPolicy);
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Duvra", "1");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
}

// 24 random bytes become 48 hex characters, which need no quoting or escaping in a cookie.
std::string newSession() { return base::HexEncode(base::crypto::RandomBytes(24)); }

// Counts one unit of work for the drain and ends it however the handler leaves.
class WorkUnit {
 public:
  // Does not call Begin: create one only after Begin answered true, or the destructor ends a unit
  // that was never counted.
  explicit WorkUnit(DrainTracker* t) : t_(t) {}
  ~WorkUnit() { End(t_); }
  // A copy would end the same unit twice.
  WorkUnit(const WorkUnit&) = delete;
  WorkUnit& operator=(const WorkUnit&) = delete;

 private:
  DrainTracker* t_;
};

}  // namespace

namespace {
// The chat search service: the chat site, or TEMBRA_CHAT_SEARCH_URL where a test or a
// private network runs its own.
std::string chatSearchBase() {
  const char* v = std::getenv("TEMBRA_CHAT_SEARCH_URL");
  std::string url = v != nullptr ? std::string(base::TrimSpace(v)) : "";
  // A variable holding only spaces counts as unset, because it was trimmed first.
  return url.empty() ? std::string(ChatSiteAddress()) : url;
}
}  // namespace

Server::Server(Store& s, std::shared_ptr<client::Platform> p, std::shared_ptr<Manager> m, std::string version)
    : store(s),
      platform(std::move(p)),
      contrib(std::move(m)),
      Version(std::move(version)),
      ProxyTransport(DefaultTransport()),
      ChatSearch(chatSearchBase()),
      session_(newSession()) {
  Presets = std::make_shared<PresetStore>(base::fs::Join(s.Dir(), "presets.json"));
  // This is the member: the parameter `version` has already been moved from.
  Telemetry = std::make_shared<clientTelemetry>(Version);
  openTerminal = openTerminalOS;
  std::tie(quit_, quitNow_) = base::WithCancel(base::Background());
}

std::unique_ptr<Server> NewServer(Store& store, std::shared_ptr<Platform> platform, std::shared_ptr<Manager> contrib,
                                  std::string version) {
  return std::make_unique<Server>(store, std::move(platform), std::move(contrib), std::move(version));
}

base::Result<std::string> Server::deviceID() {
  // After the first use the call ends here without a write. The test is repeated inside Update, as
  // another caller may store an ID in between.
  if (std::string id = store.Get().InstallID; !id.empty()) return id;
  std::string made = newDeviceID();
  std::string kept;
  // Two first installs at once keep one ID: the first writer's.
  BASE_RETURN_IF_ERROR(store.Update([&](Config& c) {
    if (c.InstallID.empty()) c.InstallID = made;
    kept = c.InstallID;
  }));
  return kept;
}

void Server::StepAside() {
  // The thread holds its own copy of the cancel function and not `this`, so it does not depend on
  // the Server still existing when the delay ends.
  std::thread([quit = quitNow_] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kStepAsideDelay.nanoseconds()));
    quit();
  }).detach();
}

bool Server::hasSession(const base::http::Request& r) const {
  for (const std::string& line : r.header().Values("Cookie")) {
    for (std::string_view part : base::Split(line, ";")) {
      part = base::TrimSpace(part);
      size_t eq = part.find('=');
      // The name must match exactly, including case; a part without "=" is skipped.
      if (eq == std::string_view::npos || base::TrimSpace(part.substr(0, eq)) != "tamsel_session") continue;
      std::string_view value = base::TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The first cookie of this name decides, even if a later one would match. Sizes are compared
      // first because CRYPTO_memcmp reads the same length from both sides; its time does not
      // depend on where the bytes differ.
      return value.size() == session_.size() && CRYPTO_memcmp(value.data(), session_.data(), session_.size()) == 0;
    }
  }
  return false;
}

// Whole paths only. A root file that has a route but is missing here answers 401 until the caller
// has the session cookie.
bool isPublicUIAsset(std::string_view path) {
  static constexpr std::string_view kPublic[] = {
      "/",          "/healthz",     "/app.js",          "/demos.js",  "/studio.js", "/bots.js",  "/spaces.js",
      "/projects.js", "/voice.js", "/mic.js", "/onboarding.js", "/cmdk.js", "/tembra-os-sdk.js", "/style.css", "/logo.svg"};
  for (std::string_view p : kPublic) {
    if (path == p) return true;
  }
  return false;
}

bool ollamaPath(std::string_view path) {
  static constexpr std::string_view kPaths[] = {"/api/chat",   "/api/generate", "/api/tags",       "/api/show",
                                                "/api/ps",     "/api/version",  "/api/embed",      "/api/pull",
                                                "/api/delete", "/api/copy",     "/api/embeddings", "/api/create",
                                                "/api/blobs/"};
  for (std::string_view p : kPaths) {
    // Only an entry ending in "/" also matches what lies below it: "/api/blobs/x" passes,
    // "/api/tags/x" does not.
    if (path == p || (p.ends_with('/') && path.starts_with(p))) return true;
  }
  return false;
}

bool isActiveWorkRequest(const base::http::Request& r) {
  const std::string& p = r.path();
  // Reads are not counted, so GET "/v1/models" is still answered during a drain while POST
  // "/v1/chat/completions" is refused.
  return r.method() == "POST" && (p.starts_with("/v1/") || p.starts_with("/api/hive/") || ollamaPath(p));
}

void Server::guard(const base::http::Handler& routes, base::http::ResponseWriter& w, base::http::Request& r) const {
  setReplyHeaders(w.header());
  const std::string& path = r.path();
  // On other paths the token counts for nothing, and the caller needs the session there.
  const bool authorized = (path.starts_with("/v1/") || ollamaPath(path)) && localAuthed(store, r);

  // Only names of this computer: a page of another site that a DNS trick points at
  // 127.0.0.1 carries its own name here. The service's LAN host name is such a name for
  // any page, so it passes only with the local API token, which no page holds.
  const std::string& host = r.host();
  auto hp = splitHostPort(host);
  const bool loopbackName = hp && (hp->first == "127.0.0.1" || hp->first == "localhost" || hp->first == "::1");
  // A Host that does not split into name and port fails both halves and is refused.
  if (!loopbackName && !(hp && authorized && hp->first == LANHostName())) {
    base::http::WriteError(w, "这个地址只给这台电脑上的客户端用", 403);
    return;
  }
  if (r.header().Has("Origin") && r.header().Get("Origin") != "http://" + host) {
    base::http::WriteError(w, "不接受别的网站发来的请求", 403);
    return;
  }
  // The local API token is a credential of its own, which the user hands to programs
  // whoever runs them; everything else is this user's only, since the session that "/"
  // hands out reaches the key.
  if (!authorized && !fromThisUser(r)) {
    base::http::WriteError(w, kOtherUserRefused, 403);
    return;
  }
  const bool readOnly = r.method() == "GET" || r.method() == "HEAD";
  const bool open = isPublicUIAsset(path) || (readOnly && (path.starts_with("/chat/") || path.starts_with("/console/")));
  if (!authorized && !open) {
    if (!hasSession(r)) {
      base::http::WriteError(w, "页面的会话已失效：请重新打开客户端的页面；别的程序要带上本机 API 令牌", 401);
      return;
    }
    if (!readOnly && r.header().Get("X-Tamsel").empty()) {
      base::http::WriteError(w, "请求缺少 X-Tamsel 头：只有客户端自己的页面能这样调用", 403);
      return;
    }
  }
  if (Drain && isActiveWorkRequest(r)) {
    if (!Drain->Begin()) {
      writeErr(w, 503, "客户端正在为更新做准备，请稍等一会儿再试");
      return;
    }
    // Lives until the handler returns, so an answer streamed inside it counts as work to its end.
    WorkUnit unit(Drain.get());
    routes(w, r);
    return;
  }
  routes(w, r);
}

}  // namespace client
