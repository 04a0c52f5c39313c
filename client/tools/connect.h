// `connect`: points a coding tool or chat program on this computer at the local model API.
// Without a mode flag it prints the settings to enter by hand (base address, local API
// token, model) and the one-line command that writes them; "--apply" and "--restore" write
// the tool's own settings file and put it back (client/tools/connect_apply.h).
//
//   tembra connect claude                 the settings, for pasting into a shell
//   tembra connect claude --apply         ~/.claude/settings.json written, old one kept
//   tembra connect claude --restore       the old one back
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/settings/store.h"
#include "client/system/lan_name.h"

namespace client {

// The usage of the word, shown on a wrong command line and asked for with -h.
inline constexpr std::string_view kConnectUsage =
    "用法：tembra connect <claude|deepseek|minimax|qwen|kimi|aider|workbuddy|continue|codex|ollama|openwebui|cursor|cline|obsidian|python> "
    "[--apply|--restore] [--model <模型>]";

// The tools are always given the usual page port: the one a client listens on unless it
// had to fall back to another, which its account page then shows.
inline constexpr std::string_view kConnectPort = "18650";
inline constexpr std::string_view kLoopbackBase = "http://127.0.0.1:18650";

struct connectArgs {
  std::string tool;   // trimmed, lower case
  bool apply = false;
  bool restore = false;
  std::string model;  // trimmed, case kept; empty: none given
  std::optional<base::Error> error;
};

// The words after "connect"; flags may stand before or after the tool word.
connectArgs parseConnectArgs(const std::vector<std::string>& args);

// The command word's entry: the exit code.
int cliConnect(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The name resolution behind the command's LAN name check; unset: the system resolver.
// Tests answer for it.
LanName::LookupFunc& connectLanLookup();

// The base address a tool is shown: "http://<LAN host name>:18650" when that name resolves
// to loopback addresses only, checked now within `limit`, else kLoopbackBase; always
// kLoopbackBase, unchecked, while the store's gateway is on this computer.
std::string connectLocalBase(const Store& store, base::Duration limit);

// The printout of a known tool word; none for an unknown one. `model` may be empty.
std::optional<std::string> connectPrintout(std::string_view tool, const std::string& base, const std::string& token,
                                           const std::string& model);

}  // namespace client
