/*
 * Parses the words after "agent" and passes a single ID to HiveExec on a background context,
 * turning the run's error into a line on `err` and an exit code.
 */
#include "client/agents/cli_agent.h"

#include <ostream>

#include "base/context.h"
#include "client/agents/hive_run.h"

namespace client {

int cliAgent(Store& store, const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  if (args.empty() || args[0] != "exec") {
    if (args.empty()) {
      err << kAgentExecUsage << "\n";
      return 2;
    }
    err << "agent " << args[0] << ": not available in this build\n";
    return 1;
  }
  std::vector<std::string> ids;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The executor prints nothing either way, so "json" changes nothing here.
    if (a == "-json" || a == "--json" || a == "-json=true" || a == "--json=true" || a == "-json=false" ||
        a == "--json=false") {
      continue;
    }
    // Tested after the json spellings, so those pass while another dashed word ends the parse
    // before a run starts.
    if (a.starts_with("-")) {
      err << kAgentExecUsage << "\n";
      return 2;
    }
    ids.push_back(a);
  }
  // Zero IDs and two are both refused, so ids[0] exists below.
  if (ids.size() != 1) {
    err << kAgentExecUsage << "\n";
    return 2;
  }
  agent::LeasedRun run = HiveExec(base::Background(), store, ids[0]);
  if (run.error) {
    err << run.error->message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace client
