// The command line's word "agent": a person creates, watches, steers and stops agents from
// a terminal, and the core runs one agent in its executor process ("agent exec <ID>",
// hive_agent.h). Every sub-word prints for people, or indented JSON with "--json".
//
//   tembra agent run 整理 --template organize_photos 照片     # starts it in the background
//   tembra agent status agent-0123456789ab --json
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "client/hive/hive_status.h"
#include "client/settings/store.h"

namespace client {

// Exactly what "agent" and "agent help" print.
extern const char* const kAgentUsage;

// The words after "agent"; returns the exit code: 0 done, 1 an operation failed, 2 the
// command line was wrong.
int cliAgent(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Flags may stand before, between and after the positional words, which are returned.
base::Result<std::vector<std::string>> parseMixed(base::flag::FlagSet& fs, const std::vector<std::string>& words);

// The ID and "json" of a sub-word's words; with `needID` exactly one positional word is
// the ID ("用法：tembra agent <sub> <编号>" otherwise). `extra` adds the sub-word's own
// flags. The flag set's own messages are discarded: only the returned error is shown, or,
// after "-h", `help`: the sub-word's usage rows and its flags.
struct agentArgs {
  std::string id;
  bool json = false;
  std::optional<base::Error> err;
  std::string help;
};
agentArgs agentFlags(std::string_view sub, const std::vector<std::string>& words, bool needID,
                     const std::function<void(base::flag::FlagSet&)>& extra = {});

// One status: indented JSON, or "<ID>：<message>" and the result. Returns 0.
int agentPrint(std::ostream& out, bool json, const std::string& message, const HiveStatus& st);

// "setup": installing the sandbox's Linux root file system is not in this build yet, so
// it refuses with not_linux and 1.
int agentSetup(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client
