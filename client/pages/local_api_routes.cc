// The settings of programs that use this client from outside the pages: the local API
// switch with its token, and the Tor proxy the client reaches the platform through.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "client/api/local_api.h"
#include "client/pages/listen_addr.h"
#include "client/pages/routes.h"
#include "client/platform/tor.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// Tried only as a second choice, when the default address was asked for and did not answer.
constexpr std::string_view kTorBrowserProxy = "127.0.0.1:9150";

// Serves both methods: a GET skips straight to the view, and any other method changes the setting
// first and then answers with the same view.
void localAPI(Server& s, ResponseWriter& w, Request& r) {
  if (r.method() != "GET") {
    json body;
    if (!readJSON(w, r, body)) return;
    bool on = false, renew = false;
    if (!body.is_object() || !boolMember(body, "on", on) || !boolMember(body, "renew", renew)) {
      writeErr(w, 400, kUnreadableRequest);
      return;
    }
    if (auto u = s.store.Update([on](Config& c) { c.LocalAPI = on; }); !u) {
      writeErr(w, 500, "没能保存设置：" + u.error().message());
      return;
    }
    // A token is made when the switch goes on and there is none yet, or when a new one is asked
    // for. Switching off leaves the stored token alone, even with "renew", so programs keep
    // working with it after the switch is on again.
    if (on && (renew || s.store.LocalToken().empty())) {
      if (auto t = s.store.NewLocalToken(); !t) {
        writeErr(w, 500, "没能生成令牌：" + t.error().message());
        return;
      }
    }
  }
  writeJSON(w, 200, localAPIView(s.store, s.Lan.get(), s.port()));
}

// An empty stored address is shown as the default one, so the page has an address to display
// before anything was saved.
ordered_json torView(const Store& store, std::string note) {
  const Config c = store.Get();
  return ordered_json{{"on", c.Tor}, {"socks", c.TorSocks.empty() ? std::string(kDefaultTorProxy) : c.TorSocks},
                      {"note", std::move(note)}};
}

void torAPI(Server& s, ResponseWriter& w, Request& r) {
  if (r.method() == "GET") {
    writeJSON(w, 200, torView(s.store, ""));
    return;
  }
  json body;
  if (!readJSON(w, r, body)) return;
  bool on = false;
  std::string socks;
  if (!body.is_object() || !boolMember(body, "on", on) || !textMember(body, "socks", socks)) {
    writeErr(w, 400, kUnreadableRequest);
    return;
  }
  std::string addr(base::TrimSpace(socks));
  if (addr.empty()) addr = kDefaultTorProxy;
  // Checked for switching off as well, because the address is saved in both cases.
  if (!loopbackAddress(addr)) {
    writeErr(w, 400, "Tor 代理的地址要写成 127.0.0.1:9050 这样（只能是本机）");
    return;
  }
  std::string note;
  if (on) {
    // One limit of six seconds covers both checks below, so the second gets only the time that the
    // first has left.
    auto [ctx, cancel] = base::WithTimeout(r.context(), base::kSecond * 6);
    auto checked = torCheck(ctx, addr);
    // An address the user chose is never swapped for another; the second proxy is tried only for
    // the default, and then it is the one saved and shown.
    if (!checked && addr == kDefaultTorProxy && torCheck(ctx, kTorBrowserProxy)) {
      addr = kTorBrowserProxy;
      checked = {};
    }
    cancel();
    if (!checked) {
      writeErr(w, 400, checked.error().message());
      return;
    }
    note = "已找到 Tor 代理（" + addr + "）。第一次请求要先在 Tor 里建立线路，可能多等几秒到几十秒。";
    if (addr == kTorBrowserProxy) note += "这是 Tor 浏览器的代理：Tor 浏览器关掉后，请求会失败，不会改走直连。";
  }
  // Reached only after a successful check or when switching off, so a failed check keeps the
  // earlier setting. Both values change in one update.
  if (auto u = s.store.Update([&](Config& c) {
        c.Tor = on;
        c.TorSocks = addr;
      });
      !u) {
    writeErr(w, 500, "没能保存设置：" + u.error().message());
    return;
  }
  writeJSON(w, 200, torView(s.store, std::move(note)));
}

}  // namespace

void registerLocalAPIRoutes(Server& s, base::http::Mux& mux) {
  auto local = [&s](ResponseWriter& w, Request& r) { localAPI(s, w, r); };
  auto tor = [&s](ResponseWriter& w, Request& r) { torAPI(s, w, r); };
  mux.Handle("GET /api/localapi", local);
  mux.Handle("POST /api/localapi", local);
  mux.Handle("GET /api/tor", tor);
  mux.Handle("POST /api/tor", tor);
}

}  // namespace client
