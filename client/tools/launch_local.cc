// Launches on a model of this computer: the running client serves it through its local
// model API, with the local API token, under "local/" + the model's name.
//
// Models in the MLX format are left out on this build: the MLX switch is off
// (mlxEnabled), so such a model is neither listed nor found, its name takes the network
// route, and no engine of this command, prewarm or keep-alive is ever needed.
#include <algorithm>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "client/clibase/cli_runner.h"
#include "client/clibase/running_client.h"
#include "client/models/gguf.h"
#include "client/models/ollama.h"
#include "client/tools/launch.h"

namespace client {
namespace {

// Turns a model name typed on the command line into a model of this computer and starts a tool on
// it. A launch first asks resolveLocal for an address, a key and a model name, and ends with exit
// code 1 if there is no way through the running client. It then takes the context window from the
// model and hands everything to the launch code shared with network models. The name list needs a
// running client while the lookup does not, so a name can be found and its launch still refused.
constexpr int64_t kLocalOutputLimit = 16384;

bool mlxModel(const LocalModel& m) { return m.Engine == "mlx"; }

}  // namespace

std::vector<std::string> localLaunchNames(Store& store) {
  const bool served = runningClientOf(store.Dir()).has_value() && store.Get().LocalAPI;
  std::vector<std::string> out;
  auto runner = cliRunner()(store);
  for (const LocalModel& m : runner->Models()) {
    const bool take = mlxModel(m) ? mlxEnabled : served;
    // Keeps the runner's order and drops a name already taken, so a menu built from this list has
    // no double rows.
    if (take && std::find(out.begin(), out.end(), m.Name) == out.end()) out.push_back(m.Name);
  }
  return out;
}

std::optional<LocalModel> localLaunchModel(Store& store, const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::string_view bare = name;
  // The prefix is dropped in any letter case and only when something follows it: "LOCAL/Tiny" is
  // looked up as "Tiny", while a bare "local/" is looked up unchanged.
  if (bare.size() > 6 && lowerASCII(std::string(bare.substr(0, 6))) == "local/") bare.remove_prefix(6);
  auto runner = cliRunner()(store);
  auto m = runner->Lookup(bare);
  if (!m || (mlxModel(*m) && !mlxEnabled)) return std::nullopt;
  return m;
}

int64_t localWindow(const LocalModel& m) {
  if (mlxModel(m)) return 131072;
  auto info = readGGUF(m.File);
  // A file that can't be read, or that gives no positive length, gets this middle value instead of
  // failing the launch.
  if (!info || info->ContextLen <= 0) return 32768;
  // Caps what the file claims: 131072 becomes 65536, while 4096 stays 4096.
  return std::min<int64_t>(info->ContextLen, 65536);
}

localRoute resolveLocal(Store& store, const std::string& via, bool /*config*/, std::ostream& err, const LocalModel& m) {
  localRoute r{.base = "", .key = "ollama", .name = m.Name};
  if (store.Get().LocalAPI && !store.LocalToken().empty()) {
    // A caller that already knows the client's address passes it in `via`; only an empty one leads
    // to the search by data folder.
    std::string client = via;
    if (client.empty()) {
      if (auto running = runningClientOf(store.Dir())) client = running->base;
    }
    if (!client.empty()) r = {client, store.LocalToken(), "local/" + m.Name, true, false};
  }
  // Only the running client serves a llama.cpp model; an MLX model never gets here with
  // the MLX switch off.
  r.ok = r.throughClient;
  if (!r.ok) err << fmt::format("本机模型 {} 由Tembra应用运行：先打开Tembra（设置里开着“本机接口”），再运行这条命令。\n", m.Name);
  return r;
}

std::vector<std::string> localClaudeEnv(const std::string& base, const std::string& key, const std::string& name,
                                        int64_t window) {
  std::vector<std::string> env = claudeEnv(base, key, name, name, std::to_string(window));
  // Integer arithmetic with a floor: 200000 gives 150000, but 131072 gives 98304 and is raised to
  // 100000. Windows under 120000 get no such entry.
  if (window >= 120000) env.push_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW=" + std::to_string(std::max<int64_t>(window * 3 / 4, 100000)));
  env.push_back("API_TIMEOUT_MS=1800000");
  return env;
}

std::string localWay(const LocalModel& m) { return mlxModel(m) ? "Tembra MLX 引擎" : "Tembra应用里的 llama.cpp"; }

std::vector<std::string> localClaudeArgs(const std::string& name, const std::string& path,
                                         const std::vector<std::string>& words) {
  std::vector<std::string> out = {"--model", name, "--settings", path};
  // Matches whole words or the "=" form, so "--permission-modes" does not count as a choice and
  // the default is still added.
  const bool chosen = std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "--permission-mode" || w.starts_with("--permission-mode=") || w == "--dangerously-skip-permissions";
  });
  if (!chosen) out.insert(out.end(), {"--permission-mode", "acceptEdits"});
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

int launchLocalClaude(Store& store, const std::string& via, bool config, const std::vector<std::string>& words,
                      std::ostream& out, const LocalModel& m, std::ostream& err) {
  const localRoute route = resolveLocal(store, via, config, err, m);
  if (!route.ok) return 1;
  std::vector<std::string> entries = localClaudeEnv(route.base, route.key, route.name, localWindow(m));
  // The one-name set makes the picker offer just this model. The file is written before the
  // `config` branch because the printed command names it too.
  auto path = writePickerSettings(store.Dir(), {route.name}, route.name);
  if (!path) {
    err << "没法写 Claude Code 的模型列表设置： " << path.error().message() << "\n";
    return 1;
  }
  if (config) {
    printEntries(out, entries, false);
    out << fmt::format("claude --model {} --settings \"{}\" --permission-mode acceptEdits\n", route.name, *path);
    return 0;
  }
  // May append a separate settings folder to `entries`, so it has to run before they reach
  // runTool.
  auto program = claudeProgram(store.Dir(), entries, true, err);
  if (!program) return 1;
  // Remembers the plain name, without "local/", once the program is known to exist.
  saveClaudeModel(store.Dir(), m.Name);
  err << fmt::format("用本机模型 {} 启动 Claude Code（{}）\n", m.Name, localWay(m));
  return runTool(*program, localClaudeArgs(route.name, *path, words), entries, err);
}

int launchLocalTool(Store& store, const std::string& tool, const std::string& via, bool config,
                    const std::vector<std::string>& words, const LocalModel& m, std::ostream& out, std::ostream& err) {
  const localRoute route = resolveLocal(store, via, config, err, m);
  if (!route.ok) return 1;
  const launchTarget t{route.base, route.key, route.name, localWindow(m), kLocalOutputLimit, false};
  err << fmt::format("本机模型 {}（{}）\n", m.Name, localWay(m));
  if (tool == "codex") return runCodex(store, config, words, out, err, t);
  return launchChatTool(store, tool, config, words, out, t, err);
}

}  // namespace client
