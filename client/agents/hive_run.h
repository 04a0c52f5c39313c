// Opening one agent (its record, the master key, the agent store, its keyring and journal)
// and running it: what the executor process does with its one agent.
//
//   auto sess = client::hiveOpen(ctx, store, id);     // every hive operation starts here
//   auto run = client::HiveExec(ctx, store, id);      // the executor's whole job
//   if (run.error) ... "error.txt" says why: taken_over, held_elsewhere or failed ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/loop/leased.h"
#include "agent/store/journal.h"
#include "agent/store/keyring.h"
#include "agent/store/store.h"
#include "agent/task/model.h"
#include "base/context.h"
#include "base/error.h"
#include "client/agents/hive_agent.h"
#include "client/settings/store.h"

namespace agent {
class GVisorCell;
}

namespace client {

// One opened agent, for one operation.
struct hiveSession {
  HiveAgent a;
  std::shared_ptr<agent::Store> store;
  std::shared_ptr<const agent::Keyring> keys;
  std::optional<agent::Journal> journal;  // always set in an opened session
  std::string holder;
  std::string dir;
};

// bad_id, not_found, "agent %s: %w" for an unreadable record, no_master_key, or the
// store's and journal's errors.
base::Result<hiveSession> hiveOpen(const base::Context& ctx, Store& store, std::string_view id);
// The HTTP store of the "hive" settings, or the folder store "hive/store".
base::Result<std::shared_ptr<agent::Store>> hiveOpenStore(Store& store);
// The file's contents without the white space around them.
base::Result<std::string> readTrimmed(const std::string& path);
// The path made absolute and normal, for the cells, which run in other folders.
base::Result<std::string> absolutePath(const std::string& path);
// The "holder" setting, else the host name, else "this-computer".
std::string hiveHolder(Store& store);
// Where hiveHolder reads the host name; tests replace it.
std::function<base::Result<std::string>()>& hiveHostName();

// Runs the agent in this process until the loop returns; a run that stops with an error
// leaves "error.txt" (its stop code and the error's text) in the agent folder. A run whose
// context ends (the executor or the waiting command line was told to stop) is a stop, not
// a failure: no "error.txt", and this machine's lease is given up as HiveStop gives it up.
// Either way "run.pid" goes when it names this process.
agent::LeasedRun HiveExec(const base::Context& ctx, Store& store, std::string_view id);
agent::LeasedRun runAgent(const base::Context& ctx, Store& store, hiveSession& sess);
// Gives up the agent's lease when this machine holds it, so a stopped agent can be taken
// up again at once, here or elsewhere; another machine's lease is left alone. Errors are
// not reported: a lease that stays only lapses by itself.
void hiveReleaseLease(const base::Context& ctx, const hiveSession& sess);

// The gVisor cell of an agent: runsc from the search path (the bare name when it is not
// there), the data folder's root file system, the agent's workspace and state folders.
base::Result<std::shared_ptr<agent::GVisorCell>> hiveGVisorCell(Store& store, const std::string& agentDir);

// The chat model on the platform gateway ("gateway" + "/v1") with the account key, over
// the command line's gateway client; not_signed_in without a key.
base::Result<std::shared_ptr<agent::Model>> gatewayModel(Store& store);
// Why a Bot set to the local model cannot run here; also its status message, under the
// stop code "no_local_model".
inline constexpr std::string_view kNoLocalModelText =
    "这台电脑上还没有能用的本机模型。先到“本机模型”页下载一个（第一次下载会装上本机引擎），或者把这个 Bot "
    "改成用网络模型。";

// The chat model on this computer's own engine: the command line's local runner, owned by
// the model (its engine ends with it), through the local API's shaping of a request;
// nothing is sent to the network. no_local_model when no engine is installed or no chat
// model is here; the engine is never installed from here.
base::Result<std::shared_ptr<agent::Model>> localAgentModel(Store& store);
// The model of the agent's mode: localAgentModel for "local", gatewayModel otherwise.
base::Result<std::shared_ptr<agent::Model>> hiveModel(Store& store, const HiveAgent& a);

}  // namespace client
