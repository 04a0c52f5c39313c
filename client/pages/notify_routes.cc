// Desktop notifications asked for by the pages, shown by the desktop program only, and the
// pages' error reports, forwarded to the error collector.
#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kNotifyTitleChars = 80;
constexpr size_t kNotifyBodyChars = 200;
// A larger report is answered 400, like one that cannot be parsed.
constexpr int64_t kClientErrorBytes = 16384;

}  // namespace

void registerNotifyRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/notify", [&s](ResponseWriter& w, Request&) {
    writeJSON(w, 200, ordered_json{{"native", bool(s.OnNotify)}});
  });
  mux.Handle("POST /api/notify", [&s](ResponseWriter& w, Request& r) {
    if (!s.OnNotify) return writeErr(w, 404, "只有桌面程序能显示通知");
    json body;
    if (!readJSON(w, r, body)) return;
    std::string title, text;
    if (!body.is_object() || !textMember(body, "title", title) || !textMember(body, "body", text)) {
      return writeErr(w, 400, kUnreadableRequest);
    }
    // Cleaning precedes the empty check, so a title of white space alone is refused, and a refused
    // title takes none of the places that allow() counts.
    title = notifyText(title, kNotifyTitleChars);
    text = notifyText(text, kNotifyBodyChars);
    if (title.empty()) return writeErr(w, 400, "通知要有标题");
    // allow() records the notification as it agrees, so it comes after every other check and right
    // before the call to the desktop.
    if (!s.notes.allow()) return writeErr(w, 429, "通知太多了，过一分钟再试");
    s.OnNotify(title, text);
    writeJSON(w, 200, ordered_json{{"shown", true}});
  });
}

void registerClientErrorRoute(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/client-error", [&s](ResponseWriter& w, Request& r) {
    auto raw = r.ReadBody(kClientErrorBytes);
    // A failed read becomes a null value, which fails the is_object() test below and gets the same
    // 400.
    json body = raw ? base::json::ParseLoose(*raw) : json();
    std::string fields[6];
    const char* keys[6] = {"component", "severity", "code", "message", "stack", "route"};
    bool ok = body.is_object();
    // Stops at the first member of the wrong type; a missing one leaves its field empty. The order
    // of `keys` is the order of the arguments to report().
    for (int i = 0; ok && i < 6; ++i) ok = textMember(body, keys[i], fields[i]);
    if (!ok) return writeJSON(w, 400, ordered_json{{"ok", false}, {"error", kUnreadableRequest}});
    if (fields[0].empty()) fields[0] = "client-ui";
    // Without a collector, or when report() declines, the answer is still 202, with `queued`
    // false.
    const bool queued = s.Telemetry && s.Telemetry->report(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
    writeJSON(w, 202, ordered_json{{"ok", true}, {"queued", queued}});
  });
}

}  // namespace client
