// The app packages' routes: the list, an install, a removal and an app's page.
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/pages/routes.h"
#include "client/spaces/spaces.h"
#include "client/spaces/tapps.h"

namespace client {
namespace approutes {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// Serves the app packages kept under the store's directory, plus a few built-in pages. Deleting
// and viewing take the id from the URL, trim it and check it before it becomes part of a path, and
// that order must stay. A page is looked up as an installed copy first and then among the built-in
// ones. The JSON routes report errors through fail, the page route through plain.
constexpr int64_t kInstallBodyLimit = 544 * 1024;
// With default-src 'none', whatever is not listed is refused, so a page has to carry its scripts
// and styles inline. The text must end in a semicolon because appPage may append another directive
// to it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "connect-src 'self'; media-src blob: data:;";

void fail(ResponseWriter& w, int status, std::string_view text) { writeJSON(w, status, ordered_json{{"error", text}}); }

void plain(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void appsList(Server& s, ResponseWriter& w) {
  ordered_json apps = ordered_json::array();
  for (const auto& a : listInstalledTApps(s.store.Dir())) apps.push_back(a.ToJSON());
  writeJSON(w, 200, ordered_json{{"apps", apps}});
}

void appInstall(Server& s, ResponseWriter& w, Request& r) {
  auto raw = r.ReadBody(kInstallBodyLimit);
  // A body that could not be read becomes a discarded value, which is not an object, so the check
  // below answers 400 for it as well. The contains test has to come before body["manifest"], which
  // would insert a null member if the key were missing.
  json body = raw ? base::json::ParseLoose(*raw) : json(json::value_t::discarded);
  std::string html;
  if (!body.is_object() || !body.contains("manifest") || !body["manifest"].is_object() || !textMember(body, "html", html)) {
    return fail(w, 400, kUnreadableRequest);
  }
  agent::TAppManifest m;
  if (!base::json::Decode(body["manifest"].dump(), m)) return fail(w, 400, kUnreadableRequest);
  auto app = installTAppLocal(s.store.Dir(), html, m);
  if (!app) return fail(w, 400, app.error().message());
  writeJSON(w, 201, ordered_json{{"ok", true}, {"app", app->ToJSON()}});
}

void appDelete(Server& s, ResponseWriter& w, Request& r) {
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (auto ok = checkSpaceID(id); !ok) return fail(w, 400, ok.error().message());
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. An app that is not there is no
  // error, so deleting the same id twice answers 200 both times.
  std::filesystem::remove_all(s.store.Dir() + "/apps/" + id, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(w, 500, ec.message());
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

void appPage(Server& s, ResponseWriter& w, Request& r) {
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (!checkSpaceID(id)) return plain(w, 400, "invalid app id");
  std::string policy(kPagePolicy);
  std::string page;
  // The installed copy wins, so a package installed under a built-in id such as
  // "daily-chief-of-staff" replaces the built-in page.
  if (auto installed = base::fs::ReadFile(s.store.Dir() + "/apps/" + id + "/ui/index.html")) {
    // An installed app's own code runs at an opaque origin, as its manifest's sandbox
    // says, so it cannot use the page session for the client's own routes.
    page = std::move(*installed);
    policy += " sandbox allow-scripts;";
  } else if (id == "cn-smart-shopper") {
    page = defaultSpaceHTML("shopping", "全平台智购助手");
  } else if (id == "daily-chief-of-staff") {
    page = defaultSpaceHTML("briefing", "每日幕僚长简报台");
  } else if (auto flagship = flagshipTAppHTML(id)) {
    page = std::move(*flagship);
  } else {
    return plain(w, 404, "404 page not found");
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Content-Security-Policy", policy);
  w.WriteHeader(200);
  (void)w.Write(page);
}

}  // namespace
}  // namespace approutes

using namespace approutes;

// The handlers hold the server by reference, so it must outlive the mux.
void registerTAppRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/apps", [&s](ResponseWriter& w, Request&) { appsList(s, w); });
  mux.Handle("POST /api/apps/install", [&s](ResponseWriter& w, Request& r) { appInstall(s, w, r); });
  mux.Handle("DELETE /api/apps/{id}", [&s](ResponseWriter& w, Request& r) { appDelete(s, w, r); });
  mux.Handle("GET /api/apps/{id}/ui", [&s](ResponseWriter& w, Request& r) { appPage(s, w, r); });
}

}  // namespace client
