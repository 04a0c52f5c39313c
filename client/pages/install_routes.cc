// Install care: start at sign-in, and the uninstall that the settings page runs before the
// user removes the client.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// The client's own entries of the data folder, in the order they are cleared. Everything
// else stays: the model library, the hive, the hot cores, the presets.
constexpr const char* kClientOwnEntries[] = {
    "api.key",  "config.json",  "ca.pem",     "node.key",     "node.pid",  "join.token",
    "registry.json", "node.log", "node.log.1", "client.log", "client.log.1", "downloads",
    "llama",    "ref",          "models",     "sdcpp",        "requests",  "update"};

ordered_json entryNamesOrNull(const std::vector<std::string>& names) {
  return names.empty() ? ordered_json(nullptr) : ordered_json(names);
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> clearFolder(const std::string& folder) {
  std::vector<std::string> removed, failed;
  for (const char* name : kClientOwnEntries) {
    const std::string path = base::fs::Join(folder, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;  // a link counts itself, not its target
    (base::fs::RemoveAll(path) ? removed : failed).push_back(name);
  }
  return {removed, failed};
}

void registerInstallRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/autostart", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    bool on = false;
    if (!body.is_object() || !boolMember(body, "on", on)) return writeErr(w, 400, kUnreadableRequest);
    if (auto done = on ? s.Auto.Enable() : s.Auto.Disable(); !done) return writeErr(w, 500, done.error().message());
    writeJSON(w, 200, ordered_json{{"autostart", s.Auto.Enabled()}});
  });

  mux.Handle("POST /api/uninstall", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    std::string confirm;
    bool deleteData = false;
    if (!body.is_object() || !textMember(body, "confirm", confirm) || !boolMember(body, "delete_data", deleteData)) {
      return writeErr(w, 400, kUnreadableRequest);
    }
    if (confirm != "清除") return writeErr(w, 400, "请输入“清除”来确认");
    const std::string folder = s.contrib ? s.contrib->Dir() : s.store.Dir();
    if (deleteData) {
      struct stat here{}, up{};
      // The folder's own parent is the folder itself only at a file system's root.
      const bool root = folder.empty() || (::stat(folder.c_str(), &here) == 0 &&
                                           ::stat(base::fs::Join(folder, "..").c_str(), &up) == 0 &&
                                           here.st_dev == up.st_dev && here.st_ino == up.st_ino);
      if (root) return writeErr(w, 500, "这个客户端没有自己的文件夹可以清除");
    }
    if (s.contrib) s.contrib->Stop();
    ordered_json o;
    o["ok"] = true;
    if (s.Auto.Enabled()) {
      if (auto off = s.Auto.Disable(); !off) {
        o["autostart_error"] = off.error().message();
      } else {
        o["autostart_removed"] = true;
      }
    }
    if (deleteData) {
      (void)s.store.SetKey("");
      auto [removed, failed] = clearFolder(folder);
      o["removed"] = entryNamesOrNull(removed);
      o["failed"] = entryNamesOrNull(failed);
    }
    writeJSON(w, 200, o);
    if (!deleteData) return;
    (void)w.Flush();  // the answer is out before the client begins to stop
    s.RequestQuit();
  });
}

}  // namespace client
