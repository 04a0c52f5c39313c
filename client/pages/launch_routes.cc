// Starting a coding tool from the main page: which tools are installed and which models
// may be chosen, and a new terminal window running the launcher's "launch" command, set up
// for this client's local API.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/engines/local_runner.h"
#include "client/pages/launch.h"
#include "client/pages/routes.h"
#include "client/settings/brand.h"
#include "client/system/terminal.h"
#include "client/tools/launch.h"
#include "client/tools/launch_state.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// An unset or empty HOME falls back to the password entry of the effective user. The result can be
// empty, which launchStart then refuses as a missing folder.
std::string launchHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

bool launchListed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Uses stat, so a link to a folder counts as a folder.
bool launchFolderExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gathers what the page needs for its choice. The model list runs "auto", network models, local
// models; the local names are also given apart, so that the page can tell which ones they are.
ordered_json launchView(Server& s) {
  ordered_json tools = ordered_json::array();
  for (const LaunchTool& t : launchTools()) {
    tools.push_back({{"id", t.id}, {"name", t.name}, {"found", launchToolFound(t.command)}, {"install", t.install}});
  }
  const std::vector<std::string> local = launchLocalNames(s);
  ordered_json models = ordered_json::array({"auto"});
  for (const std::string& m : launchNetworkModels()) models.push_back(m);
  for (const std::string& m : local) models.push_back(m);
  ordered_json o;
  o["signed_in"] = !s.store.Key().empty();
  o["tools"] = std::move(tools);
  o["models"] = std::move(models);
  o["local"] = local;
  // The last choice is read from the data folder, the same folder that launchStart hands to the
  // launcher with "-data".
  o["last"] = readLaunchState(s.store.Dir()).model;
  o["home"] = launchHome();
  o["local_api"] = s.store.Get().LocalAPI;
  return o;
}

// Checks run from the request's form to the tool, the model, the key and the folder, and the first
// failure is the answer. A terminal is opened only after all of them pass.
void launchStart(Server& s, ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body)) return;
  std::string tool, model, dir;
  if (!body.is_object() || !textMember(body, "tool", tool) || !textMember(body, "model", model) ||
      !textMember(body, "dir", dir)) {
    return writeErr(w, 400, kUnreadableRequest);
  }
  const auto& tools = launchTools();
  if (std::none_of(tools.begin(), tools.end(), [&](const LaunchTool& t) { return t.id == tool; })) {
    return writeErr(w, 400, "不认识的工具");
  }
  // Uses the same list as the page, so a local model is refused as unknown once the local API is
  // switched off, even if the page still shows it.
  const bool local = launchListed(launchLocalNames(s), model);
  if (!local && model != "auto" && !launchListed(launchNetworkModels(), model)) return writeErr(w, 400, "不认识的模型");
  // Only "auto" and the network models need the stored key; a local model starts without signing
  // in.
  if (!local && s.store.Key().empty()) return writeErr(w, 409, "先登录");
  std::string folder(base::TrimSpace(dir));
  if (folder.empty()) folder = launchHome();
  // The test for empty comes before front(), which is undefined on an empty string. A relative
  // path such as "work" is refused, because it would depend on this process's current folder.
  if (folder.empty() || folder.front() != '/' || !launchFolderExists(folder)) {
    return writeErr(w, 400, "工作文件夹不存在（要写完整路径）");
  }
  // The arguments are separate strings, so a data folder with blanks in its path remains one
  // argument. "--via" carries this server's own port.
  const std::vector<std::string> args = {"-data",  s.store.Dir(), "launch", tool,   "--model",
                                         model,    "--yes",         "--hold", "--via", "http://127.0.0.1:" + s.port()};
  // A function set on the server takes the place of the system's terminal, which lets tests record
  // the call instead of opening a window.
  if (auto opened = s.openTerminal ? s.openTerminal(folder, args) : openTerminalOS(folder, args); !opened) {
    return writeErr(w, 500, opened.error().message());
  }
  writeJSON(w, 200, ordered_json{{"ok", true}});
}

}  // namespace

// The install hints and code models are the launch command's, so the page and the
// command line never tell the user different things.
const std::vector<LaunchTool>& launchTools() {
  // Built once, on the first call, so the returned reference stays valid afterwards. Each id must
  // have an entry in installCommands(), since at() throws for a missing key.
  static const std::vector<LaunchTool> kTools = {
      {"claude", "Claude Code", "claude", installCommands().at("claude")},
      {"codex", "Codex", "codex", installCommands().at("codex")},
      {"opencode", "OpenCode", "opencode", installCommands().at("opencode")},
      {"droid", "Droid（Factory）", "droid", installCommands().at("droid")},
      {"dsh", "DeepSeek Harness", "dsh", installCommands().at("dsh")},
  };
  return kTools;
}

const std::vector<std::string>& launchNetworkModels() { return codeModels(); }

bool launchToolFound(const std::string& command) {
  if (base::proc::LookPath(command)) return true;
  // npm's global installs land in "$NPM_CONFIG_PREFIX/bin", which need not be on PATH.
  const char* prefix = std::getenv("NPM_CONFIG_PREFIX");
  if (prefix == nullptr || *prefix == '\0') return false;
  const std::string path = base::fs::Join(base::fs::Join(prefix, "bin"), command);
  struct stat st{};
  // The regular-file test is needed beside X_OK, because a folder usually has its execute bits set
  // and would pass as a program.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// With local models "qwen3:8b", "deepseek-v4.1" and "mlx-model", and "deepseek-v4.1" also a
// network model, only "qwen3:8b" is returned. The shared name means the network's model, so
// launchStart asks for a key there.
std::vector<std::string> launchLocalNames(Server& s) {
  std::vector<std::string> out;
  if (!s.Local || !s.store.Get().LocalAPI) return out;
  for (const LocalModel& m : s.Local->Models()) {
    // The MLX engine is never available in this build.
    if (m.Engine == "mlx" || launchListed(launchNetworkModels(), m.Name) || launchListed(out, m.Name)) continue;
    out.push_back(m.Name);
  }
  return out;
}

// Both handlers keep a reference to the server, which therefore has to outlive the mux.
void registerLaunchRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/launch", [&s](ResponseWriter& w, Request&) { writeJSON(w, 200, launchView(s)); });
  mux.Handle("POST /api/launch", [&s](ResponseWriter& w, Request& r) { launchStart(s, w, r); });
}

}  // namespace client
