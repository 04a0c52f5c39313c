// The hive console pages under "/console/": the hive assistant and the agent store, the
// preview frame of agents' result pages and their files. The pages were written for a
// browser that holds the account key; here the key stays in the client, and the injected
// embed.js makes the pages' own calls work through this server without changing them.
#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "base/http/url.h"
#include "client/pages/page_tree.h"
#include "client/pages/routes.h"
#include "client/pages/server.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Inline scripts and styles run, nothing reaches the network, the page gets an origin of
// its own and only the client's own pages may frame it.
constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; "
    "sandbox allow-scripts";

void redirect(ResponseWriter& w, const std::string& to) {
  w.header().Set("Location", to);
  w.WriteHeader(302);
}

void previewPage(ResponseWriter& w, Request& r) {
  w.header().Set("Content-Security-Policy", std::string(kPreviewPolicy));
  w.header().Set("X-Frame-Options", "SAMEORIGIN");
  ServePageFile(w, r, "hive/preview.html");
}

// A console page with the client's script placed before the page's first script, so it
// runs before any of the page's own.
void consolePage(const Server& s, ResponseWriter& w, Request& r, std::string_view file) {
  if (s.store.Key().empty()) {
    std::string back = r.rawPath();
    if (!r.rawQuery().empty()) back += "?" + r.rawQuery();
    return redirect(w, "/chat/?then=" + base::http::QueryEscape(back));
  }
  w.header().Add("Set-Cookie", "tamsel_session=" + s.session() + "; Path=/; HttpOnly; SameSite=Strict");
  auto html = PageFile("hive/" + std::string(file));
  const size_t at = html ? html->find("<script") : std::string_view::npos;
  if (at == std::string_view::npos) return base::http::WriteError(w, "这个版本缺少这个页面", 500);
  const std::string line = s.OnNotify ? "<script src=\"/console/embed.js?notify=app\"></script>\n"
                                      : "<script src=\"/console/embed.js\"></script>\n";
  std::string page;
  page.reserve(html->size() + line.size());
  page.append(html->substr(0, at)).append(line).append(html->substr(at));
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

}  // namespace

void hivePages(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /console/hive", [&s](ResponseWriter& w, Request& r) { consolePage(s, w, r, "hive.html"); });
  mux.Handle("GET /console/agents", [&s](ResponseWriter& w, Request& r) { consolePage(s, w, r, "agents.html"); });
  mux.Handle("GET /console/preview.html", previewPage);
  for (std::string_view f : {"style.css", "try.css", "hive.css", "logo.svg", "hivecrypto.js", "vault.js", "library.js", "dom.js",
                             "hive.js", "agents.js", "embed.js"}) {
    mux.Handle("GET /console/" + std::string(f),
               [f](ResponseWriter& w, Request& r) { ServePageFile(w, r, "hive/" + std::string(f)); });
  }
  mux.Handle("GET /console/{$}", [](ResponseWriter& w, Request&) { redirect(w, "/#/account"); });
  mux.Handle("GET /console/try", [](ResponseWriter& w, Request&) { redirect(w, "/chat/"); });
}

}  // namespace client
