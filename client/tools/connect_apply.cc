/*
 * Writes the local API's address, model and token (for Codex, a reference to the token) into other
 * tools' settings files, and undoes that from a backup. An apply first gets the local API switched
 * on with a token, then applyTool picks the writer, which edits a parsed document through
 * applyJSON or a marked block through applyText; both call backupOnce before they change the file.
 * The backup beside the settings file is the state that apply and restore share: the first apply
 * makes it, later ones leave it alone, and a restore uses it up. Ollama stands outside this path,
 * as it flips a port setting and writes no tool file.
 */
#include "client/tools/connect_apply.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/dial.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/clibase/cli_runner.h"
#include "client/settings/brand.h"
#include "client/settings/write_file.h"
#include "client/tools/connect.h"
#include "client/tools/shell_lines.h"

namespace client {
namespace {

using nlohmann::ordered_json;

// Also the mark by which an earlier entry is found again in the Continue and WorkBuddy model
// lists. With a changed name, a Continue entry written before would stay in the list beside the
// new one.
constexpr std::string_view kHybridName = "Tembra Mesh (Hybrid)";

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string stripLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A missing file reads as empty.
base::Result<std::string> readOrEmpty(const std::string& path) {
  // Errors other than a missing file are passed on, so a file that exists but can't be read isn't
  // taken for a blank one and overwritten.
  auto text = base::fs::ReadFile(path);
  if (!text && text.error().is(base::fs::ErrNotExist)) return std::string();
  return text;
}

// Rebuilds the values inside an object before the object itself goes to SortedObject, so nested
// objects are treated as well. Arrays keep their order, which putFirstModel relies on to keep its
// entry at the head.
ordered_json sortedDeep(const ordered_json& v) {
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(sortedDeep(e));
    return out;
  }
  if (!v.is_object()) return v;
  ordered_json out = ordered_json::object();
  for (const auto& [k, e] : v.items()) out[k] = sortedDeep(e);
  return base::json::SortedObject(std::move(out));
}

// The member `key` of `o` as an object: kept when it is one, else a new one in its place.
ordered_json& objectMember(ordered_json& o, const std::string& key) {
  // A value of another type is replaced, so {"env": 3} becomes {"env": {}}. Use the returned
  // reference before adding members to `o`: ordered_json keeps members in a vector, and growing it
  // can move them.
  if (!o.contains(key) || !o[key].is_object()) o[key] = ordered_json::object();
  return o[key];
}

// "models" with `first` at its head and the old entries that `ours` picks dropped.
void putFirstModel(ordered_json& o, ordered_json first, const std::function<bool(const ordered_json&)>& ours) {
  ordered_json list = ordered_json::array({std::move(first)});
  if (o.contains("models") && o["models"].is_array()) {
    for (const auto& e : o["models"]) {
      // Entries that aren't objects are kept and not shown to `ours`, which looks up members. With
      // [A, old, B] and `old` picked, the list becomes [first, A, B], so repeated applies don't
      // pile up entries.
      if (!(e.is_object() && ours(e))) list.push_back(e);
    }
  }
  o["models"] = std::move(list);
}

// The type is tested before get, which throws on a value that isn't a string; a missing member or
// another type simply doesn't match.
bool stringIs(const ordered_json& o, const char* key, std::string_view want) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() && it->get<std::string>() == want;
}

// A JSON settings file with the keys that `set` changes and every other one kept.
base::Result<std::string> applyJSON(const std::string& path, const std::function<void(ordered_json&)>& set) {
  // The folder has to exist before the write at the end, and the backup has to be taken before it
  // too. Each failure returns before that write, so the settings file stays as it was.
  if (auto r = base::fs::MkdirAll(folderOf(path), 0700); !r) return r.error();
  if (auto r = backupOnce(path); !r) return r.error();
  auto text = readOrEmpty(path);
  if (!text) return text.error();
  ordered_json doc = ordered_json::object();
  // A blank or missing file starts from an empty object, because empty text is not valid JSON and
  // would be refused by the parser.
  if (!base::TrimSpace(*text).empty()) {
    auto parsed = base::json::Parse(*text);
    if (!parsed) return base::Error(path + " 里不是能读懂的 JSON，没有改动它");
    // A file of only null counts as blank; any other value is not a settings object.
    if (parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return base::Error(path + " 里不是一个 JSON 对象，没有改动它");
    }
  }
  set(doc);
  // Mode 0600 keeps the file to its owner, since the document now holds the local API token.
  if (auto r = writeFileAtomic(path, base::json::Indented(sortedDeep(doc), "  ") + "\n", 0600); !r) return r.error();
  return path;
}

base::Result<std::string> applyText(const std::string& path, bool makeFolder, const std::string& block, blockPlace place) {
  if (makeFolder) {
    // Needed for files in a folder of their own, which may not exist before the tool's first run.
    // Aider's file lies directly in the home folder, so its caller passes false.
    if (auto r = base::fs::MkdirAll(folderOf(path), 0700); !r) return r.error();
  }
  if (auto r = backupOnce(path); !r) return r.error();
  if (auto r = upsertMarkedBlock(path, block, place); !r) return r.error();
  return path;
}

std::string orAuto(const std::string& model) { return model.empty() ? "auto" : model; }

// Where the first table header line of TOML text starts; npos when there is none. Lines
// inside multi-line strings and arrays that span lines are not headers.
size_t firstTableHeader(std::string_view text) {
  // Both states carry over from line to line. For "a = [", "  [1, 2],", "]", "[t]" the depth after
  // the first three lines is 1, 1 and 0, so the second line is not taken for a header and the
  // result is 18, where "[t]" starts.
  std::string_view multi;  // the open multi-line string's delimiter
  int depth = 0;           // open brackets and braces of a value
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (multi.empty() && depth == 0 && base::TrimSpace(line).starts_with("[")) return at;
    for (size_t i = 0; i < line.size(); ++i) {
      if (!multi.empty()) {
        // Only the double-quoted form has escapes, so a backslash there hides the next character,
        // which may be a quote. In the ''' form a backslash is plain text.
        if (multi == "\"\"\"" && line[i] == '\\') {
          ++i;
        } else if (line.substr(i).starts_with(multi)) {
          // Two steps here and one from the loop pass all three quote characters; the multi-line
          // opening below does the same.
          i += 2;
          multi = {};
        }
        continue;
      }
      const char c = line[i];
      if (c == '#') break;
      if (c == '"' || c == '\'') {
        // Tested before the one-line case, which would read the first two of three quotes as an
        // empty string. The one-line loop below stops at the closing quote or at the line's end,
        // so brackets inside strings aren't counted.
        if (line.substr(i).starts_with(std::string(3, c))) {
          multi = c == '"' ? "\"\"\"" : "'''";
          i += 2;
          continue;
        }
        for (++i; i < line.size() && line[i] != c; ++i) {
          if (c == '"' && line[i] == '\\') ++i;
        }
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        // The depth doesn't go below zero, so a stray closing bracket can't throw off the count
        // for the lines after it.
        --depth;
      }
    }
    at = end + 1;
  }
  return std::string_view::npos;
}

std::string workBuddyFile(const std::string& home, std::string_view folder) {
  return base::fs::Join(base::fs::Join(home, folder), "models.json");
}

// The file of a tool's settings; for WorkBuddy, the one that `--restore` puts back. Empty
// for other words.
std::string toolFile(std::string_view tool, const std::string& home) {
  using base::fs::Join;
  if (tool == "claude") return Join(home, ".claude/settings.json");
  if (tool == "deepseek") return Join(home, ".deepseek/config.json");
  if (tool == "minimax") return Join(home, ".minimax/config.json");
  if (tool == "qwen") return Join(home, ".qwen/settings.json");
  if (tool == "kimi") return Join(home, ".kimi/config.toml");
  if (tool == "aider") return Join(home, ".aider.conf.yml");
  if (tool == "continue") return Join(home, ".continue/config.json");
  if (tool == "codex") return Join(home, ".codex/config.toml");
  if (tool == "workbuddy") {
    const std::string main = workBuddyFile(home, ".workbuddy"), other = workBuddyFile(home, ".workbuddy-ai");
    // The folder is chosen by where a backup lies, not by which folders exist now, because a
    // `.workbuddy` folder may have appeared since the apply. If both or neither have a backup, the
    // `.workbuddy` file is taken.
    if (!base::fs::Exists(main + std::string(kBackupSuffix)) && base::fs::Exists(other + std::string(kBackupSuffix))) {
      return other;
    }
    return main;
  }
  return "";
}

// The short word of a tool whose settings file `connect` writes; empty for the others.
std::string_view fileTool(std::string_view word) {
  // The short words returned here are what toolFile and applyTool compare against, so a new tool
  // needs an entry in all three. Words not listed, such as "cursor", give an empty view, which
  // callers turn into exit code 2.
  for (auto [w, tool] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"claude", "claude"},     {"claude-code", "claude"}, {"deepseek", "deepseek"}, {"deepseek-cli", "deepseek"},
           {"minimax", "minimax"},   {"minimax-cli", "minimax"}, {"qwen", "qwen"},         {"qwen-code", "qwen"},
           {"kimi", "kimi"},         {"kimi-cli", "kimi"},       {"aider", "aider"},       {"workbuddy", "workbuddy"},
           {"continue", "continue"}, {"codex", "codex"}}) {
    if (word == w) return tool;
  }
  return {};
}

std::string restoreLine(std::string_view tool) {
  return "  已自动备份原配置（如存在），随时可运行 tembra connect " + std::string(tool) + " --restore 一键还原。\n";
}

// What `--apply` writes for `tool` and how it reports it.
struct applied {
  // The file written, or the error that stopped it. `failure` goes with the error; `report` is
  // meant for a path that holds a value.
  base::Result<std::string> path;
  std::string failure;  // "写入 Claude Code 配置失败："
  std::function<std::string(const std::string& path)> report;
};

// The writer runs while the returned struct is being built, so the file is already changed when
// this returns. The reports capture by value because they are called after the arguments here may
// be gone. Files get the loopback address without a name lookup, unlike the printed settings,
// which may show the LAN name.
applied applyTool(std::string_view tool, const std::string& home, const std::string& token, const std::string& tokenFile,
                  const std::string& model) {
  const std::string base(kLoopbackBase);
  const std::string v1 = base + "/v1";
  if (tool == "claude") {
    return {applyClaudeConfig(home, base, token, model), "写入 Claude Code 配置失败：", [=](const std::string& p) {
              std::string r = "已自动配置 Claude Code：" + p + "\n  ANTHROPIC_BASE_URL   = " + base + "\n";
              if (!model.empty()) r += "  ANTHROPIC_MODEL      = " + model + "\n";
              return r + restoreLine("claude");
            }};
  }
  if (tool == "deepseek") {
    return {applyDeepSeekConfig(home, base, token, model), "写入 DeepSeek CLI 配置失败：", [=](const std::string& p) {
              // The default model name repeats the one in applyDeepSeekConfig, as the MiniMax
              // report repeats its writer's; change each pair together, or the report names a
              // model that wasn't written.
              return "已自动配置 DeepSeek CLI：" + p + "\n  base_url = " + v1 + "\n  model    = " +
                     (model.empty() ? "deepseek-chat" : model) + "\n" + restoreLine("deepseek");
            }};
  }
  if (tool == "minimax") {
    return {applyMiniMaxConfig(home, base, token, model), "写入 MiniMax CLI 配置失败：", [=](const std::string& p) {
              return "已自动配置 MiniMax CLI：" + p + "\n  base_url           = " + v1 + "\n  anthropic_base_url = " + base +
                     "\n  model              = " + (model.empty() ? "MiniMax-M2.5" : model) + "\n" + restoreLine("minimax");
            }};
  }
  if (tool == "qwen") {
    return {applyQwenConfig(home, base, token, model), "写入 Qwen Code 配置失败：", [=](const std::string& p) {
              return "已自动配置 Qwen Code：" + p + "\n  OPENAI_BASE_URL = " + v1 + "\n  OPENAI_MODEL    = " + orAuto(model) +
                     "\n" + restoreLine("qwen");
            }};
  }
  if (tool == "kimi") {
    return {applyKimiConfig(home, base, token, model), "写入 Kimi CLI 配置失败：", [=](const std::string& p) {
              return "已自动配置 Kimi CLI：" + p + "\n  base_url = " + v1 + "\n  model    = " + orAuto(model) + "\n" +
                     restoreLine("kimi");
            }};
  }
  if (tool == "aider") {
    return {applyAiderConfig(home, base, token, model), "写入 Aider 配置失败：", [=](const std::string& p) {
              return "已自动配置 Aider：" + p + "\n  openai-api-base = " + v1 + "\n  model           = " + aiderModel(model) +
                     "\n" + restoreLine("aider");
            }};
  }
  if (tool == "continue") {
    return {applyContinueConfig(home, base, token, model), "写入 Continue 配置失败：", [=](const std::string& p) {
              return "已自动配置 Continue：" + p + "\n  已添加模型提供方 \"" + std::string(kHybridName) + "\" -> " + v1 +
                     "\n  随时可运行 tembra connect continue --restore 一键还原。\n";
            }};
  }
  if (tool == "codex") {
    // Codex gets the path of the token file, not the token: its settings name an environment
    // variable, so the report has to show the token for the user to export.
    return {applyCodexConfig(home, base, tokenFile, model), "写入 Codex 配置失败：", [=](const std::string& p) {
              return "已自动配置 Codex：" + p + "\n  请设置环境变量 TEMBRA_LOCAL_TOKEN=" + token +
                     " 后运行 codex。\n  随时可运行 tembra connect codex --restore 一键还原。\n";
            }};
  }
  // Reached without a test because "workbuddy" is the one word of fileTool left here. A word added
  // there without a branch above would end up writing WorkBuddy's file.
  return {applyWorkBuddyConfig(home, base, token, model), "写入 WorkBuddy 配置失败：", [=](const std::string& p) {
            return "已自动配置腾讯 WorkBuddy 自定义模型：" + p + "\n  提供商：" + std::string(kHybridName) + " -> " + v1 +
                   "\n  打开 WorkBuddy → 右下角模型选择器 → 自定义模型 → 选择 Tembra Mesh (Hybrid) "
                   "即可零积分消耗调用本地与全网大模型。\n  MCP 扩展地址：" +
                   std::string(MCPEndpoint()) +
                   "（Header: Authorization: Bearer <你的 Tembra Key>）\n  随时可运行 tembra connect workbuddy --restore "
                   "一键还原。\n";
          }};
}

// The Ollama-port switch: through the running client when there is one.
base::Result<void> switchOllamaPort(Store& store, const std::optional<RunningClient>& running, bool on) {
  // A running client is asked to make the change itself and the store isn't touched from here; the
  // settings are edited directly when no client runs.
  if (running) {
    nlohmann::json body{{"on", on}};
    return callClient(*running, "POST", "/api/ollama", &body, nullptr);
  }
  return store.Update([on](Config& c) {
    c.OllamaPort = on;
    // Switching the port on brings the local API with it. Switching it off leaves the API as it
    // is, since other tools may have been pointed at it.
    if (on) c.LocalAPI = true;
  });
}

int applyOllama(Store& store, const std::optional<RunningClient>& running, std::ostream& out, std::ostream& err) {
  if (auto r = switchOllamaPort(store, running, true); !r) {
    err << "开启 Ollama 11434 接管失败： " << r.error().message() << "\n";
    return 1;
  }
  const size_t models = cliRunner()(store)->Models().size();
  out << "已开启Tembra本机接口与 Ollama 11434 兼容端口（零拷贝复用已下载模型）。\n"
      << "  检测到本机可用模型数：" << models << "\n";
  // The switch has been made by now, so the probe just picks the hint to print and either answer
  // ends with exit code 0.
  if (port11434Busy()) {
    out << "  提示：当前 127.0.0.1:11434 正被其他进程（通常是旧版 Ollama）占用。\n"
        << "  退出系统托盘中的 Ollama（或运行 systemctl stop ollama）后，重启Tembra即可无缝接管 11434 端口。\n";
  } else {
    out << "  127.0.0.1:11434 当前空闲，启动Tembra客户端后即可直接接管，所有 Ollama 客户端零修改可用。\n";
  }
  out << "  如需恢复：tembra connect ollama --restore\n";
  return 0;
}

int restoreTool(Store& store, const std::string& tool, std::ostream& out, std::ostream& err) {
  if (tool == "ollama") {
    // Looks up the running client itself, because the restore path branches off before the caller
    // does so.
    if (auto r = switchOllamaPort(store, runningClientOf(store.Dir()), false); !r) {
      err << "关闭 Ollama 11434 兼容端口失败： " << r.error().message() << "\n";
      return 1;
    }
    out << "已关闭 Tembra 的 11434 Ollama 兼容端口开关。\n";
    return 0;
  }
  const std::string_view which = fileTool(tool);
  if (which.empty()) {
    err << tool << " 不支持自动恢复（请直接在该软件里切回原配置）。\n";
    return 2;
  }
  auto home = userHomeDir();
  if (!home) {
    err << "找不到用户目录： " << home.error().message() << "\n";
    return 1;
  }
  const std::string file = toolFile(which, *home);
  auto back = restoreBackup(file);
  if (!back) {
    err << "恢复备份失败： " << back.error().message() << "\n";
    return 1;
  }
  // `back` tells whether the restore failed and `*back` whether there was a backup to restore. A
  // missing backup is reported but still exits with 0, so restoring twice is not an error.
  if (*back) {
    out << "已恢复 " << file << " 到接入Tembra之前的配置。\n";
  } else {
    out << "没有找到 " << file << " 的备份文件（" << file << kBackupSuffix << "）。\n";
  }
  return 0;
}

}  // namespace

base::Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like an unset one, since the paths joined to it would no longer lead
  // into a home folder.
  if (home == nullptr || *home == '\0') return base::Error("$HOME is not defined");
  return std::string(home);
}

std::string aiderModel(const std::string& model) {
  // Aider takes the part before the slash as the provider: "" gives "openai/auto", "qwen3" gives
  // "openai/qwen3", and "openai/qwen3" stays unchanged.
  const std::string m = orAuto(model);
  return m.starts_with("openai/") ? m : "openai/" + m;
}

base::Result<std::string> ensureLocalAPIToken(Store& store, const std::optional<RunningClient>& running) {
  // "renew" is false so that the request doesn't ask for a new token, which tools set up earlier
  // wouldn't have.
  if (running) {
    // The client makes the token when it has none and starts taking it at once.
    nlohmann::json body{{"on", true}, {"renew", false}};
    nlohmann::json answer;
    if (auto r = callClient(*running, "POST", "/api/localapi", &body, &answer); !r) return r.error();
    // The object test comes first because value() throws on other JSON types. An answer without a
    // token falls back to the one in the store, and if that is empty too the apply stops with an
    // error.
    std::string token = answer.is_object() ? answer.value("token", std::string()) : std::string();
    if (token.empty()) token = store.LocalToken();
    if (token.empty()) return base::Error("客户端没有给出本机 API 令牌");
    return token;
  }
  const bool on = store.Get().LocalAPI;
  std::string token = store.LocalToken();
  // The token is made before the API is switched on, so a failure here leaves the setting off
  // instead of on without a token.
  if (token.empty()) {
    auto made = store.NewLocalToken();
    if (!made) return made.error();
    token = *made;
  }
  if (!on) {
    if (auto r = store.Update([](Config& c) { c.LocalAPI = true; }); !r) return r.error();
  }
  return token;
}

// An existing backup is left alone: after applying with model A and then B it still holds the
// user's own file, not the result of A. With no settings file there is nothing to back up, and a
// later restore reports that no backup was found.
base::Result<void> backupOnce(const std::string& path) {
  const std::string backup = path + std::string(kBackupSuffix);
  if (base::fs::Exists(backup)) return {};
  auto bytes = base::fs::ReadFile(path);
  if (!bytes) {
    if (bytes.error().is(base::fs::ErrNotExist)) return {};
    return bytes.error();
  }
  return writeFileAtomic(backup, *bytes, 0600);
}

base::Result<bool> restoreBackup(const std::string& path) {
  const std::string backup = path + std::string(kBackupSuffix);
  auto bytes = base::fs::ReadFile(backup);
  if (!bytes) {
    if (bytes.error().is(base::fs::ErrNotExist)) return false;
    return bytes.error();
  }
  // Written back before the backup is removed, so a failed write leaves the backup for another
  // try. Removing it lets the next apply back up whatever the user has by then.
  if (auto r = writeFileAtomic(path, *bytes, 0600); !r) return r.error();
  (void)base::fs::Remove(backup);
  return true;
}

// Takes out the block of an earlier apply, if there is one, and puts `block` in at `place`, so
// repeated applies replace it instead of adding another. `block` should end with a line break, as
// the callers' blocks do.
base::Result<void> upsertMarkedBlock(const std::string& path, std::string_view block, blockPlace place) {
  auto read = readOrEmpty(path);
  if (!read) return read.error();
  const std::string& text = *read;
  std::string rest = text;
  // The end line pairs with the nearest begin line before it: a begin line left without
  // its end (an edit cut short) is the user's text, and so is everything before it.
  for (size_t from = 0, end; (end = text.find(kBlockEnd, from)) != std::string::npos; from = end + 1) {
    // For the order begin, x, begin, y, end this finds the second begin, so y goes and the first
    // begin and x stay. An end line with no begin before it is skipped and the search moves on.
    if (size_t begin = text.rfind(kBlockBegin, end); begin != std::string::npos) {
      rest = text.substr(0, begin) + text.substr(end + kBlockEnd.size());
      break;
    }
  }
  rest = std::string(base::TrimSpace(rest));
  // In TOML a key after a table header belongs to that table. The block opens with top-level keys,
  // so it must precede the user's first table; it closes inside a table of its own, so the user's
  // top-level keys must precede it.
  const size_t header = place == blockPlace::kBeforeFirstTable ? firstTableHeader(rest) : std::string::npos;
  std::string head = header == std::string::npos ? rest : rest.substr(0, header);
  std::string tail = header == std::string::npos ? "" : rest.substr(header);
  // "a = 1", "[t]", "b = 2" come out as "a = 1", a blank line, the block, a blank line, "[t]" and
  // "b = 2". Trimming the rest first keeps blank lines from growing with each apply.
  std::string out = stripLineEnds(std::move(head));
  if (!out.empty()) out += "\n\n";
  out += block;
  if (!tail.empty()) {
    out += "\n" + tail;
    if (!tail.ends_with('\n')) out += "\n";
  }
  return writeFileAtomic(path, out, 0600);
}

base::Result<std::string> applyClaudeConfig(const std::string& home, const std::string& base, const std::string& token,
                                            const std::string& model) {
  return applyJSON(toolFile("claude", home), [&](ordered_json& o) {
    ordered_json& env = objectMember(o, "env");
    env["ANTHROPIC_BASE_URL"] = base;
    env["ANTHROPIC_AUTH_TOKEN"] = token;
    env["ANTHROPIC_API_KEY"] = "";
    // Without a model the member isn't touched, so an ANTHROPIC_MODEL already in the file stays in
    // force.
    if (!model.empty()) env["ANTHROPIC_MODEL"] = model;
  });
}

base::Result<std::string> applyContinueConfig(const std::string& home, const std::string& base, const std::string& token,
                                              const std::string& model) {
  return applyJSON(toolFile("continue", home), [&](ordered_json& o) {
    putFirstModel(o,
                  {{"title", kHybridName}, {"provider", "openai"}, {"model", orAuto(model)}, {"apiBase", base + "/v1"},
                   {"apiKey", token}},
                  [](const ordered_json& e) { return stringIs(e, "title", kHybridName); });
  });
}

base::Result<std::string> applyDeepSeekConfig(const std::string& home, const std::string& base, const std::string& token,
                                              const std::string& model) {
  return applyJSON(toolFile("deepseek", home), [&](ordered_json& o) {
    o["base_url"] = base + "/v1";
    o["api_key"] = token;
    o["model"] = model.empty() ? "deepseek-chat" : model;
  });
}

base::Result<std::string> applyMiniMaxConfig(const std::string& home, const std::string& base, const std::string& token,
                                             const std::string& model) {
  return applyJSON(toolFile("minimax", home), [&](ordered_json& o) {
    o["base_url"] = base + "/v1";
    o["anthropic_base_url"] = base;
    o["api_key"] = token;
    o["model"] = model.empty() ? "MiniMax-M2.5" : model;
  });
}

base::Result<std::string> applyQwenConfig(const std::string& home, const std::string& base, const std::string& token,
                                          const std::string& model) {
  return applyJSON(toolFile("qwen", home), [&](ordered_json& o) {
    o["OPENAI_BASE_URL"] = base + "/v1";
    o["OPENAI_API_KEY"] = token;
    o["OPENAI_MODEL"] = orAuto(model);
    // Both levels are created when missing and their other members kept, so just the chosen
    // sign-in type changes.
    objectMember(objectMember(o, "security"), "auth")["selectedType"] = "openai";
  });
}

base::Result<std::string> applyWorkBuddyConfig(const std::string& home, const std::string& base, const std::string& token,
                                               const std::string& model) {
  // The `.workbuddy-ai` folder is used when it is the one that exists; with both or neither, the
  // file goes under `.workbuddy`, whose folder applyJSON creates if needed.
  const bool onlyAI = base::fs::Exists(base::fs::Join(home, ".workbuddy-ai")) && !base::fs::Exists(base::fs::Join(home, ".workbuddy"));
  return applyJSON(workBuddyFile(home, onlyAI ? ".workbuddy-ai" : ".workbuddy"), [&](ordered_json& o) {
    putFirstModel(o,
                  {{"id", "tembra-mesh-hybrid"},
                   {"name", kHybridName},
                   {"provider", "openai-compatible"},
                   {"baseUrl", base + "/v1"},
                   {"apiKey", token},
                   {"model", orAuto(model)},
                   {"capabilities", {{"tools", true}, {"vision", true}, {"reasoning", true}}}},
                  [](const ordered_json& e) { return stringIs(e, "id", "tembra-mesh-hybrid") || stringIs(e, "name", kHybridName); });
  });
}

base::Result<std::string> applyCodexConfig(const std::string& home, const std::string& base, const std::string& tokenFile,
                                           const std::string& model) {
  // Quoted for the shell because the path lands in a `cat` command that the user may copy out of
  // the comment.
  std::string read = shellWord(tokenFile);
  // A comment stays one line whatever the data folder is called.
  for (char& c : read) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The top-level keys have to come before the [model_providers.tembra] header, or TOML would read
  // them as part of that table. Quote is applied to the model and address because they are values
  // from outside the template.
  const std::string block = fmt::format(
      "{}\nmodel_provider = \"tembra\"\nmodel = {}\n\n[model_providers.tembra]\nname = \"Tembra Mesh\"\nbase_url = {}\n"
      "env_key = \"TEMBRA_LOCAL_TOKEN\"\n# Local token (export TEMBRA_LOCAL_TOKEN=$(cat {}))\n{}\n",
      kBlockBegin, base::Quote(orAuto(model)), base::Quote(base + "/v1"), read, kBlockEnd);
  return applyText(toolFile("codex", home), true, block, blockPlace::kBeforeFirstTable);
}

base::Result<std::string> applyKimiConfig(const std::string& home, const std::string& base, const std::string& token,
                                          const std::string& model) {
  // Same order as in the Codex block, with default_model ahead of both tables. Here the token
  // itself is written, so no environment variable is needed.
  const std::string block = fmt::format(
      "{}\ndefault_model = \"tembra\"\n\n[providers.tembra]\ntype = \"openai_legacy\"\nbase_url = {}\napi_key = {}\n\n"
      "[models.tembra]\nprovider = \"tembra\"\nmodel = {}\nmax_context_size = 131072\n{}\n",
      kBlockBegin, base::Quote(base + "/v1"), base::Quote(token), base::Quote(orAuto(model)), kBlockEnd);
  return applyText(toolFile("kimi", home), true, block, blockPlace::kBeforeFirstTable);
}

base::Result<std::string> applyAiderConfig(const std::string& home, const std::string& base, const std::string& token,
                                           const std::string& model) {
  // The keys are top-level YAML with no table that could capture them, so the block can go at the
  // end of the file.
  const std::string block = fmt::format("{}\nopenai-api-base: {}\nopenai-api-key: {}\nmodel: {}\n{}\n", kBlockBegin,
                                        base::Quote(base + "/v1"), base::Quote(token), base::Quote(aiderModel(model)), kBlockEnd);
  return applyText(toolFile("aider", home), false, block, blockPlace::kEnd);
}

std::string& ollamaProbeAddress() {
  static std::string addr = "127.0.0.1:11434";
  return addr;
}

bool port11434Busy() {
  auto fd = base::http::DialTCP(base::Background(), ollamaProbeAddress(), base::kMillisecond * 250, {});
  // Any failed dial counts as a free port, including one that gets no answer within 250
  // milliseconds. A connection that opens is owned here and closed at once.
  if (!fd) return false;
  ::close(*fd);
  return true;
}

int cliConnectApplyOrRestore(Store& store, const std::string& tool, bool apply, bool restore, const std::string& model,
                             std::ostream& out, std::ostream& err) {
  // Restoring branches off before the token step, so undoing a tool's settings doesn't switch the
  // local API on. It also wins if both flags are set, though parseConnectArgs refuses that pair.
  if (restore || !apply) return restoreTool(store, tool, out, err);
  // Looked up once and passed on, so that the token step and the Ollama switch deal with the same
  // client.
  const auto running = runningClientOf(store.Dir());
  // Before the word is looked at: the local API is on with a token even for a tool that is
  // then refused, whose settings the user enters by hand.
  auto token = ensureLocalAPIToken(store, running);
  if (!token) {
    err << "自动开启本机接口失败： " << token.error().message() << "\n";
    return 1;
  }
  if (tool == "ollama") return applyOllama(store, running, out, err);
  const std::string_view which = fileTool(tool);
  if (which.empty()) {
    err << tool << " 暂不支持 --apply 自动写入；请不带 --apply 查看手动配置参数。\n";
    return 2;
  }
  auto home = userHomeDir();
  if (!home) {
    err << "找不到用户目录： " << home.error().message() << "\n";
    return 1;
  }
  applied a = applyTool(which, *home, *token, store.LocalTokenPath(), model);
  if (!a.path) {
    err << a.failure << " " << a.path.error().message() << "\n";
    return 1;
  }
  out << a.report(*a.path);
  return 0;
}

}  // namespace client
