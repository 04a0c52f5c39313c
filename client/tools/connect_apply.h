// `connect --apply` and `connect --restore`: the local API switched on with a token, and a
// coding tool's own settings file under the home folder pointed at it; or that file put
// back from the one backup taken before the first apply.
//
//   auto path = client::applyClaudeConfig(home, std::string(client::kLoopbackBase), token, "");
//   auto back = client::restoreBackup(*path);   // true: the user's file is back
//
// Files written here always carry the loopback address, never the LAN host name: the name
// was checked once, and should it later resolve elsewhere, every configured tool would
// send the token and its prompts there.
//
// While a client runs on the data folder, the switches go through its routes: it keeps
// its settings in memory and would refuse a token it does not know of until restarted,
// and its next save would undo a change made to "config.json" behind its back.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/clibase/running_client.h"
#include "client/settings/store.h"

namespace client {

inline constexpr std::string_view kBackupSuffix = ".tembra.bak";
inline constexpr std::string_view kBlockBegin = "# >>> tembra-connect >>>";
inline constexpr std::string_view kBlockEnd = "# <<< tembra-connect <<<";

// The modes of `connect`; `tool` is the parsed tool word.
int cliConnectApplyOrRestore(Store& store, const std::string& tool, bool apply, bool restore, const std::string& model,
                             std::ostream& out, std::ostream& err);

// The local API on, with a token (made when there is none); through `running` when set.
base::Result<std::string> ensureLocalAPIToken(Store& store, const std::optional<RunningClient>& running);

// Copies `path` to its backup unless a backup exists; nothing when the file is missing.
base::Result<void> backupOnce(const std::string& path);
// Puts the backup over `path` and removes it; false when there is no backup.
base::Result<bool> restoreBackup(const std::string& path);

// Where a marked block goes when the file has none yet, or again after the old one is cut.
enum class blockPlace {
  kEnd,
  // Before the first table header of a TOML file, so that the block's top-level keys do
  // not fall into the user's last table; at the end when there is none.
  kBeforeFirstTable,
};
// Writes `block` (its marker lines included) into the file at `path`, in place of the
// marked block already there.
base::Result<void> upsertMarkedBlock(const std::string& path, std::string_view block, blockPlace place = blockPlace::kEnd);

// Each writes the tool's settings file under `home` and returns its path. `model` may be
// empty.
base::Result<std::string> applyClaudeConfig(const std::string& home, const std::string& base, const std::string& token,
                                            const std::string& model);
base::Result<std::string> applyContinueConfig(const std::string& home, const std::string& base, const std::string& token,
                                              const std::string& model);
// Codex reads the token from TEMBRA_LOCAL_TOKEN; its file names `tokenFile` so that the
// token itself is not stored there.
base::Result<std::string> applyCodexConfig(const std::string& home, const std::string& base, const std::string& tokenFile,
                                           const std::string& model);
base::Result<std::string> applyDeepSeekConfig(const std::string& home, const std::string& base, const std::string& token,
                                              const std::string& model);
base::Result<std::string> applyMiniMaxConfig(const std::string& home, const std::string& base, const std::string& token,
                                             const std::string& model);
base::Result<std::string> applyQwenConfig(const std::string& home, const std::string& base, const std::string& token,
                                          const std::string& model);
base::Result<std::string> applyKimiConfig(const std::string& home, const std::string& base, const std::string& token,
                                          const std::string& model);
base::Result<std::string> applyAiderConfig(const std::string& home, const std::string& base, const std::string& token,
                                           const std::string& model);
base::Result<std::string> applyWorkBuddyConfig(const std::string& home, const std::string& base, const std::string& token,
                                               const std::string& model);

// Aider's model: `model`, or "auto", with "openai/" in front unless it is there.
std::string aiderModel(const std::string& model);

// The address that port11434Busy probes; tests point it elsewhere.
std::string& ollamaProbeAddress();
// Whether something accepts a connection at ollamaProbeAddress() within 250 ms.
bool port11434Busy();

// $HOME; an error when it is not set.
base::Result<std::string> userHomeDir();

}  // namespace client
