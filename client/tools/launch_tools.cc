// Codex, OpenCode, Droid and DeepSeek Harness: each speaks the OpenAI form of the model
// API and reads its key from TEMBRA_API_KEY; they differ in how they are told the rest.
#include <time.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "client/tools/launch.h"
#include "client/tools/shell_lines.h"

namespace client {
namespace {

using nlohmann::ordered_json;

// OpenCode's published configuration schema.
constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";
// The environment variable that carries the key to a started tool. The settings built below spell
// the same name out in their own forms, so a change here has to be made in codexArgs,
// openCodeConfig, droidSettings and dshPatch too.
constexpr std::string_view kLaunchKeyName = "TEMBRA_API_KEY";

// The value with the keys of every object sorted, as the tools' files are written.
ordered_json sortedKeys(const ordered_json& v) {
  // Elements keep their order, since position in a list can carry meaning; only the objects inside
  // them are sorted.
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  ordered_json out = ordered_json::object();
  for (const auto& [k, e] : v.items()) out[k] = sortedKeys(e);
  // The children are sorted first and then this object's own keys, so the result does not depend
  // on the order in which a builder listed them.
  return base::json::SortedObject(std::move(out));
}

std::string missingTool(const std::string& tool) {
  return fmt::format("没有找到 {}。先安装：{}；也可以用 --config 只打印设置。\n", tool, installCommands().at(tool));
}

// A text inside single quotes for a POSIX shell.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The local calendar day as eight digits. It ends the name of the settings backup, so a new backup
// becomes possible at local midnight.
std::string localDate() {
  const time_t now = ::time(nullptr);
  struct tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

}  // namespace

// The settings go in as -c overrides, so no Codex file is written here. They hold the name of the
// key's variable and not the key itself. The base comes without "/v1", which is added here.
std::vector<std::string> codexArgs(const std::string& base, const std::string& model, int64_t window) {
  return {"-c", "model_provider=tembra",
          "-c", "model_providers.tembra.name=Tembra",
          "-c", "model_providers.tembra.base_url=" + base + "/v1",
          "-c", "model_providers.tembra.env_key=TEMBRA_API_KEY",
          "-c", "model_providers.tembra.wire_api=responses",
          "-c", "model_context_window=" + std::to_string(window),
          "--model", model};
}

int launchCodex(Store& store, const std::string& base, const std::string& key, const std::string& model, bool config,
                bool direct, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  // The 0 is the output limit, which codexArgs does not use. std::stoll throws when the text from
  // contextTokensFor does not begin with a number.
  const launchTarget t{base, key, model, std::stoll(contextTokensFor(model)), 0, direct};
  return runCodex(store, config, words, out, err, t);
}

int runCodex(Store& store, bool config, const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
             const launchTarget& t) {
  std::vector<std::string> args = codexArgs(t.base, t.model, t.window);
  // Printing comes before the tool lookup, so it works where Codex is not installed, and it
  // neither saves the model nor starts anything.
  if (config) {
    out << keyLine(store, t.direct) << "\n" << "codex";
    for (const auto& a : args) out << " " << a;
    out << "\n";
    return 0;
  }
  auto program = findTool("codex");
  if (!program) {
    err << missingTool("codex");
    return 1;
  }
  // Saved only once the program is found, so a failed lookup leaves the saved model as it was.
  saveLaunchModel(store.Dir(), t.model);
  err << fmt::format("用 {} 启动 Codex（{} {}，上下文 {}）\n", t.model, t.direct ? "直连网关" : "经本机", t.base, t.window);
  args.insert(args.end(), words.begin(), words.end());
  // The key travels in the environment and not among the arguments, which process listings show.
  return runTool(*program, args, {std::string(kLaunchKeyName) + "=" + t.key}, err);
}

// A direct launch prints a placeholder for the user to replace, never the key. Otherwise the path
// is quoted inside the substitution, so a folder with a space still works: export
// TEMBRA_API_KEY="$(cat '/home/me/My Data/local-api.token')".
std::string keyLine(Store& store, bool direct) {
  if (direct) return shellExport(kLaunchKeyName, "<你的 API 密钥>");
  // The pasted line reads the token when it runs, so the token itself is not printed.
  return fmt::format("export {}=\"$(cat {})\"", kLaunchKeyName, shellQuoted(base::fs::Join(store.Dir(), "local-api.token")));
}

std::string openCodeConfig(const launchTarget& t) {
  ordered_json model = {{"limit", {{"context", t.window}, {"output", t.outputLimit}}}, {"name", t.model}};
  // The double braces matter: nlohmann makes an object of a braced list only when each element is
  // itself a pair that begins with a string. With one pair of braces, the name and its value would
  // become a two-element array.
  ordered_json provider = {{"models", {{t.model, model}}},
                           {"name", "Tembra"},
                           {"npm", "@ai-sdk/openai-compatible"},
                           {"options", {{"apiKey", "{env:TEMBRA_API_KEY}"}, {"baseURL", t.base + "/v1"}}}};
  // The part before the slash names the provider, so it has to match the key under "provider":
  // model m is chosen as tembra/m.
  ordered_json doc = {{"$schema", kOpenCodeSchema}, {"model", "tembra/" + t.model}, {"provider", {{"tembra", provider}}}};
  return base::json::Canonical(sortedKeys(doc));
}

int launchChatTool(Store& store, const std::string& tool, bool config, const std::vector<std::string>& words,
                   std::ostream& out, const launchTarget& t, std::ostream& err) {
  if (tool == "dsh") return launchDsh(store, config, words, out, err, t);
  std::vector<std::string> entries;
  // OpenCode gets its setup through this variable, so no settings file is written for it; droid
  // gets a file further down.
  if (tool == "opencode") entries.push_back("OPENCODE_CONFIG_CONTENT=" + openCodeConfig(t));
  entries.push_back(std::string(kLaunchKeyName) + "=" + t.key);
  if (config) {
    out << keyLine(store, t.direct) << "\n";
    if (tool == "droid") {
      auto path = droidSettingsPath();
      // Merging into an empty text gives just the Tembra parts to print. The user's file is
      // neither read nor changed in this mode.
      auto settings = droidSettings("", t);
      out << fmt::format("# 把下面的 customModels 并进 {}，然后运行 droid，用 /model 选 Tembra {}\n{}\n",
                         path ? *path : "", t.model, settings ? *settings : "");
    } else if (tool == "opencode") {
      // Single quotes keep the JSON's double quotes and its {env:...} reference from being changed
      // by the shell.
      out << "export OPENCODE_CONFIG_CONTENT=" << shellQuoted(openCodeConfig(t)) << "\nopencode\n";
    }
    return 0;
  }
  auto program = findTool(tool);
  if (!program) {
    err << missingTool(tool);
    return 1;
  }
  if (tool == "droid") {
    // This has to come before the start, since droid is handed only the key in its environment and
    // takes the rest from the file. A failure here ends the launch with code 1.
    auto path = writeDroidSettings(t);
    if (!path) {
      err << "没法写 Droid 的设置： " << path.error().message() << "\n";
      return 1;
    }
    err << fmt::format("已把 Tembra {} 写进 {}（其他设置不变，旧文件留了 .bak-tembra-日期）。\n", t.model, *path);
  }
  saveLaunchModel(store.Dir(), t.model);
  err << fmt::format("用 {} 启动 {}（{}，上下文 {}）\n", t.model, launchToolNames().at(tool), t.base, t.window);
  return runTool(*program, words, entries, err);
}

// Merges the launch settings into the old text without touching the disk. Empty text counts as an
// empty object; text that does not parse, or is not an object, is an error, so the caller never
// replaces a file it could not understand. Keys other than customModels and sessionDefaultSettings
// keep their values.
base::Result<std::string> droidSettings(std::string_view old, const launchTarget& t) {
  ordered_json doc = ordered_json::object();
  if (!old.empty()) {
    auto parsed = base::json::Parse(old);
    if (!parsed) return parsed.error();
    if (!parsed->is_object()) return base::Error("设置文件里不是一个 JSON 对象");
    doc = std::move(*parsed);
  }
  ordered_json entry = {{"apiKey", "${TEMBRA_API_KEY}"},
                        {"baseUrl", t.base + "/v1"},
                        {"displayName", "Tembra " + t.model},
                        {"id", "custom:tembra-0"},
                        {"index", 0},
                        {"maxOutputTokens", t.outputLimit},
                        {"model", t.model},
                        {"provider", "generic-chat-completion-api"}};
  // The new entry goes first, in line with its index of 0, and the user's own models follow in
  // their old order.
  ordered_json models = ordered_json::array({entry});
  if (auto it = doc.find("customModels"); it != doc.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_object() && m.contains("id")) {
        const auto& id = m["id"];
        // An id that is not a string is compared by its JSON text, because get<std::string>()
        // would throw on a number such as 7.
        const std::string text = id.is_string() ? id.get<std::string>() : id.dump();
        // Entries of earlier launches are dropped by prefix, so they do not pile up:
        // [custom:tembra-0, custom:mine] becomes [the new custom:tembra-0, custom:mine].
        if (text.starts_with("custom:tembra-")) continue;
      }
      models.push_back(m);
    }
  }
  doc["customModels"] = std::move(models);
  // Looked up only after customModels is stored, because adding a key to an ordered_json can
  // invalidate its iterators.
  auto session = doc.find("sessionDefaultSettings");
  // A missing or non-object value is replaced, since indexing a string or number by key throws. An
  // existing object keeps its other settings.
  if (session == doc.end() || !session->is_object()) doc["sessionDefaultSettings"] = ordered_json::object();
  doc["sessionDefaultSettings"]["model"] = "custom:tembra-0";
  return base::json::Indented(sortedKeys(doc), "  ");
}

base::Result<std::string> droidSettingsPath() {
  std::string home;
  // An empty variable counts as unset, so an empty override falls through to HOME.
  if (const char* own = std::getenv("FACTORY_HOME_OVERRIDE"); own != nullptr && *own != '\0') {
    home = own;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    return base::Error("找不到你的主文件夹（没有设置 HOME）");
  }
  return base::fs::Join(base::fs::Join(home, ".factory"), "settings.json");
}

base::Result<std::string> writeDroidSettings(const launchTarget& t) {
  auto path = droidSettingsPath();
  if (!path) return path.error();
  std::string old;
  if (auto read = base::fs::ReadFile(*path)) {
    old = std::move(*read);
  } else if (!read.error().is(base::fs::ErrNotExist)) {
    // Only a missing file may count as empty. Going on after another read error would write a file
    // without the user's other settings.
    return read.error();
  }
  auto next = droidSettings(old, t);
  if (!next) return base::Error(fmt::format("读不懂 {}：{}", *path, next.error().message()));
  const std::string folder = path->substr(0, path->rfind('/'));
  if (auto made = base::fs::MkdirAll(folder, 0700); !made) return made.error();
  if (!old.empty()) {
    // The first content of each day survives, however often the tool is launched.
    auto kept = base::fs::CreateExclusive(*path + ".bak-tembra-" + localDate(), old, 0600);
    // An existing backup of today is expected on a second launch. Any other failure stops before
    // the settings are replaced, so they are not overwritten without a copy.
    if (!kept && !kept.error().is(base::fs::ErrExist)) return kept.error();
  }
  if (auto w = base::fs::WriteAtomic(*path, *next, 0600); !w) return w.error();
  return *path;
}

// A folder of its own inside the data folder, passed as DSH_HOME, keeps the launch settings apart
// from a dsh home the user may have elsewhere.
std::string dshHome(Store& store) { return base::fs::Join(store.Dir(), "dsh"); }

std::vector<std::string> dshEnv(const std::string& home) { return {"DSH_HOME=" + home, "DSH_TELEMETRY_MODE=DISABLED"}; }

std::string dshPatch(const launchTarget& t) {
  ordered_json provider = {
      {"api", "openai-completions"},
      {"apiKeyEnv", "TEMBRA_API_KEY"},
      {"baseURL", t.base + "/v1"},
      {"compat", {{"maxTokensField", "max_tokens"}, {"supportsDeveloperRole", false}}},
      {"displayName", "Tembra"},
      {"models", ordered_json::array({{{"contextWindow", t.window}, {"id", t.model}, {"maxTokens", t.outputLimit}, {"name", t.model}}})}};
  // Each element addresses a part by its id. The provider named in agent-default-model has to
  // match the "tembra" key under providers. The text is JSON although its file ends in .yml, which
  // works because YAML accepts JSON's syntax.
  ordered_json patch = ordered_json::array({
      {{"id", "llm-pi-ai"}, {"config", {{"providers", {{"tembra", provider}}}}}},
      {{"id", "agent-default-model"}, {"config", {{"model", t.model}, {"provider", "tembra"}}}},
      {{"id", "session-log-deepseek"}, {"disabled", true}},
  });
  return base::json::Indented(sortedKeys(patch), "  ") + "\n";
}

int launchDsh(Store& store, bool config, const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
              const launchTarget& t) {
  const std::string home = dshHome(store);
  // Without words of the user's own, dsh is started as "dsh web", the same command that the
  // printed form ends with.
  std::vector<std::string> args = words.empty() ? std::vector<std::string>{"web"} : words;
  const std::string patchPath = base::fs::Join(home, "cordis.patch.yml");
  if (config) {
    out << keyLine(store, t.direct) << "\n";
    out << shellExport("DSH_HOME", home) << "\n" << shellExport("DSH_TELEMETRY_MODE", "DISABLED") << "\n";
    out << fmt::format("# 把下面写进 {}\n{}", patchPath, dshPatch(t)) << "dsh web\n";
    return 0;
  }
  auto program = findTool("dsh");
  if (!program) {
    err << missingTool("dsh");
    return 1;
  }
  if (auto made = base::fs::MkdirAll(home, 0700); !made) {
    err << "没法建 dsh 的独立目录： " << made.error().message() << "\n";
    return 1;
  }
  // The patch is rewritten at each launch, so it follows the current model and address; edits made
  // to it by hand are lost.
  if (auto w = base::fs::WriteAtomic(patchPath, dshPatch(t), 0600); !w) {
    err << "没法写 dsh 的设置： " << w.error().message() << "\n";
    return 1;
  }
  saveLaunchModel(store.Dir(), t.model);
  err << fmt::format("用 {} 启动 DeepSeek Harness（{}，上下文 {}，独立目录 {}）\n", t.model, t.base, t.window, home);
  std::vector<std::string> entries = dshEnv(home);
  entries.push_back(std::string(kLaunchKeyName) + "=" + t.key);
  return runTool(*program, args, entries, err);
}

}  // namespace client
