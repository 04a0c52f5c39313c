// One hive task on this host: its keys and bundle opened, a private folder prepared, the
// agent loop run under the task's lease with beats beside it, and exactly one report (or
// none) made of the outcome. Nothing of the task stays on this host's disk.
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cell/disk.h"
#include "agent/cell/gvisor_cell.h"
#include "agent/hive/host.h"
#include "agent/hive/task_run.h"
#include "agent/loop/chat_model.h"
#include "agent/loop/leased.h"
#include "agent/loop/result.h"
#include "agent/loop/runner.h"
#include "agent/store/http_store.h"
#include "agent/store/journal.h"
#include "agent/store/lease.h"
#include "agent/tools/cell_proxy.h"
#include "agent/tools/gateway_media.h"
#include "base/fs.h"
#include "base/strconv.h"

namespace agent {

namespace {

// The ID becomes a folder name under WorkDir that is removed recursively, and a part of request
// paths. Exactly 24 characters of 0-9 and a-f rule out an empty name, "/" and "..", and upper case
// is refused too.
bool validTaskID(std::string_view id) {
  if (id.size() != 24) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the task's folder on every way out.
struct folderGone {
  std::string dir;
  // A destructor has no way to report a failed removal, so the result is dropped.
  ~folderGone() { (void)base::fs::RemoveAll(dir); }
};

}  // namespace

// A task can choose only among the gateways the host lists, by exact match. With the list {A, B},
// a task asking for B gets B, while one asking for C or for nothing gets A. With no list the
// platform's gateway is used whatever the task asks.
std::string HiveHost::modelURL(std::string_view taskURL) const {
  if (ModelURLs.empty()) return PlatformGateway;
  if (!taskURL.empty() && std::find(ModelURLs.begin(), ModelURLs.end(), taskURL) != ModelURLs.end()) {
    return std::string(taskURL);
  }
  return ModelURLs.front();
}

// An error returned from before the run means nothing was reported here. Once the loop has run,
// its outcome picks one way out: a defer, a blocked beat, a wait, a sleep, a result, or silence
// when another host owns the task or this host is stopping.
base::Result<void> HiveHost::runTask(const base::Context& ctx, const HostTask& task) {
  if (!validTaskID(task.ID)) return base::Errorf("bad task id {}", base::Quote(task.ID));
  if (!Key) return base::Error("hive host: Key is required");
  auto replyKey = ParseSealPublic(task.Reply);
  if (!replyKey) return replyKey.error();
  const std::string& reply = *replyKey;
  // rekey seals the task key under this same ID and purpose, so the two calls must change
  // together.
  auto keyJSON = Key->Open(task.Key, SealAAD(task.ID, "key"));
  if (!keyJSON) return keyJSON.error();
  TaskKey tk;
  if (auto ok = base::json::Decode(*keyJSON, tk); !ok) return ok.error();
  auto master = tk.master();
  if (!master) return master.error();
  // The keyring, the journal and the lease all use this one name; a different name in one of them
  // would lose the task's earlier state or its exclusion between hosts.
  const std::string agentName = HiveAgentName(task.ID);
  auto keyring = NewKeyring(*master, agentName);
  if (!keyring) return keyring.error();
  const std::shared_ptr<const Keyring> keys = *keyring;
  auto bundle = openBundle(*keys, task.ID, task.Bundle);
  if (!bundle) return bundle.error();

  std::shared_ptr<permitToken> permit;
  std::shared_ptr<agent::Store> store;
  // The host's own store wins over a permit. In that case permit stays null, and the beat calls
  // below are handed a null pointer.
  if (Store) {
    store = Store;
  } else if (!task.Permit.empty() && StoreFor) {
    permit = std::make_shared<permitToken>();
    permit->set(task.Permit);
    // The store gets a function and not the token itself, so a permit that a beat renews is picked
    // up by later requests without rebuilding the store.
    store = StoreFor([permit] { return permit->get(); });
    if (!store) return base::Error("the host made no store for the task");
  } else {
    return base::Error("the dispatcher gave no store permit and this host has no store token");
  }
  if (auto* http = dynamic_cast<HTTPStore*>(store.get())) {
    // The ID is set on a copy because Store belongs to the host: setting it there would put this
    // task's ID on requests made for other tasks.
    auto own = std::make_shared<HTTPStore>(*http);
    own->Task = task.ID;
    store = own;
  }

  const std::string dir = base::fs::Join(WorkDir, task.ID);
  const std::string workspace = base::fs::Join(dir, "workspace");
  const std::string stateDir = base::fs::Join(dir, "state");
  // Leftovers of an earlier run that ended abruptly would otherwise mix with this run's inputs and
  // results.
  if (auto ok = base::fs::RemoveAll(dir); !ok) return ok.error();
  // Declared before the folders are made, so a failed MkdirAll is cleaned up too, and before the
  // disk, cell and proxy, so that they are destroyed first.
  folderGone cleanup{dir};
  for (const std::string& d : {workspace, stateDir}) {
    if (auto ok = base::fs::MkdirAll(d, 0700); !ok) return ok.error();
  }
  if (auto ok = writeInputs(workspace, bundle->Files); !ok) return ok.error();
  // Grants are all or nothing: one that can't be fetched or written ends the task before its
  // journal is opened.
  std::vector<GrantUse> grants;
  for (const Grant& g : tk.Grants) {
    GrantUse use;
    auto data = g.Fetch(ctx, GrantClient, use);
    if (!data) {
      return base::Wrapf(data.error(), "reading granted file {}: {}", base::Quote(g.Name), data.error().message());
    }
    if (auto ok = writeInputs(workspace, {TaskFile{"grants/" + g.Name, std::move(*data)}}); !ok) return ok.error();
    grants.push_back(std::move(use));
  }

  auto journal = OpenJournal(ctx, store, keys, agentName, clock());
  if (!journal) return journal.error();
  if (!task.Decision.empty()) {
    // The decision is applied only while the journal still says blocked, so a repeated or late one
    // changes nothing.
    if (auto in = Inspect(ctx, *journal); in && in->result.Status == "blocked") {
      if (auto ok = Resolve(ctx, *journal, task.Decision); !ok) {
        return base::Wrapf(ok.error(), "applying the decision: {}", ok.error().message());
      }
    }
    // Reopened so that the run starts from what the store holds after the decision.
    journal = OpenJournal(ctx, store, keys, agentName, clock());
    if (!journal) return journal.error();
  }
  auto disk = NewDisk(store, keys, workspace);
  if (!disk) return disk.error();
  auto cell = NewCell(workspace, stateDir);
  if (!cell) return cell.error();
  if (!*cell) return base::Error("the host made no cell for the task");

  std::string modelKey = tk.ModelKey;
  // A key from the dispatcher replaces the task's own. It has its own purpose, so an envelope
  // holding the task key can't be passed off as a model key.
  if (!task.ModelKey.empty()) {
    auto opened = Key->Open(task.ModelKey, SealAAD(task.ID, "model-key"));
    if (!opened) return base::Wrapf(opened.error(), "the platform's model key: {}", opened.error().message());
    modelKey = *opened;
  }
  if (modelKey.empty()) return base::Error("the task has no model key and the dispatcher gave none");

  const Manifest& manifest = bundle->manifest;
  const std::string gateway = modelURL(tk.ModelURL);
  std::shared_ptr<Model> model;
  if (NewModel) model = NewModel(gateway, modelKey);
  // This also covers a NewModel that returns null.
  if (!model) {
    auto chat = std::make_shared<ChatModel>();
    chat->BaseURL = gateway;
    chat->Key = modelKey;
    model = chat;
  }
  classed(*model, manifest.class_);

  Runner r;
  // A bare pointer to the local journal, which therefore must not be reassigned or go out of scope
  // while the runner is in use.
  r.Journal = &*journal;
  r.Disk = std::shared_ptr<agent::Disk>(std::move(*disk));
  r.Cell = *cell;
  r.Model = model;
  r.Manifest = manifest;
  r.Holder = Name;
  r.Grants = std::move(grants);
  r.CapSteps = CapSteps;
  r.CapTokens = CapTokens;
  r.IdleCapTokens = IdleCapTokens;
  r.CapToolTimeout = CapToolTimeout;
  r.Breaker = Breaker;
  r.Idle = [this] { return isIdle(); };
  r.Now = [this] { return clock().Now(); };
  r.CanSleep = true;
  r.Woken = task.Woken;
  if (!task.Woken.empty()) r.Events = openEvents(*keys, &*Key, task.ID, task.Events);
  // The expiry belongs to the task's own key. With a dispatcher key it stays zero, and
  // restartAfter then skips its expiry check.
  if (task.ModelKey.empty()) r.KeyUntil = tk.ModelKeyUntil;
  if (!task.Paging) r.PageBytes = -1;
  // From here on, a tool's backend is attached only if the manifest names the tool.
  if (manifest.names("spawn")) r.Spawner = std::make_shared<hostSpawner>(*this, task.ID, tk);
  if (manifest.names("mcp")) r.MCP = MCP;
  if (manifest.names("fetch")) r.Fetcher = Fetcher;
  auto gatewayMedia = [&] {
    auto g = std::make_shared<GatewayMedia>();
    g->BaseURL = gateway;
    g->Key = modelKey;
    g->Class = manifest.class_;
    return g;
  };
  if (manifest.names("search")) {
    // Search and media get separate objects, so the limit on tries set here doesn't reach media.
    auto g = gatewayMedia();
    g->Tries = 2;
    r.Embed = g;
  }
  if (manifest.names("media")) r.Media = gatewayMedia();
  // Needs both the manifest's request and the host's declared capability. The proxy folder is
  // under the state folder, outside the workspace from which results are collected.
  if (manifest.names("opencode") && std::find(Facts.Caps.begin(), Facts.Caps.end(), "opencode") != Facts.Caps.end()) {
    r.ProxyDir = base::fs::Join(stateDir, "model");
    if (auto* gv = dynamic_cast<GVisorCell*>(cell->get())) gv->ModelDir = r.ProxyDir;
    auto proxy = std::make_shared<CellProxy>();
    proxy->BaseURL = gateway;
    proxy->Key = modelKey;
    proxy->Class = manifest.class_;
    proxy->Media = manifest.names("media");
    r.Proxy = proxy;
  }

  // A child context: a cancel from a beat ends the run and its helpers but leaves ctx alive, so
  // the outcome can still be reported.
  auto [run, cancelRun] = base::WithCancel(ctx);
  liveProgress live;
  // Both threads hold references to locals. No return may come between here and the joins, because
  // destroying a joinable std::thread terminates the process.
  std::thread refresher([&, run = run] { refreshProgress(run, live, store, keys, task.ID); });
  std::thread watcher(
      [&, run = run, cancelRun = cancelRun] { watchBeats(run, permit.get(), task, reply, live, cancelRun); });
  Lease lease(store, keys, agentName, Name, LeaseTTL.nanoseconds() > 0 ? LeaseTTL : kDefaultLeaseTTL, clock());
  LeasedRun out = RunLeased(run, lease, r);
  // Cancelling first lets the helpers end, so the joins don't wait on them. Joining before any
  // report keeps a late "running" beat from following the final state.
  cancelRun();
  watcher.join();
  refresher.join();
  const agent::Result& res = out.result;

  // The order of these checks matters: lease outcomes come first, then a stopping host, and only
  // then a retry or a failure.
  if (out.error) {
    const base::Error& err = *out.error;
    if (auto held = AsLeaseHeldError(err)) {
      deferTask(ctx, task.ID, held->Until, "could not tell the dispatcher when the lease ends");
      return {};
    }
    if (err.is(ErrTakenOver) || err.is(ErrLeaseLost)) {
      log().Info("hive task taken over by another host; stopping here", {{"task", task.ID}});
      return {};
    }
    // Must stay ahead of the restart below, or a resident task would be put to sleep merely
    // because its host is shutting down.
    if (auto stopped = ctx.Err()) return *stopped;
    if (manifest.names("sleep")) {
      // The attempt count travels in the call name. Woken by "restart-2", a failing task gets
      // "restart-3" and a wait of four times kRestartBase; woken by anything else, it starts at
      // "restart-1" with the base itself.
      if (auto again = restartAfter(task.Woken, clock().Now(), r.KeyUntil)) {
        log().Warn("hive resident task failed; trying again later",
                   {{"task", task.ID}, {"call", again->call}, {"in", again->delay}, {"err", err}});
        agent::Result sleeping;
        sleeping.Steps = res.Steps;
        sleeping.Tokens = res.Tokens;
        sleeping.CallID = again->call;
        sleeping.Sleep = again->delay;
        return reportSleep(ctx, store, task.ID, keys, task.Bundle.size(), reply, sleeping, tk);
      }
    }
    TaskResult failed{.State = "failed", .Error = err.message(), .Steps = res.Steps, .Tokens = res.Tokens};
    return sendResult(ctx, store, task.ID, keys, reply, failed);
  }

  // Blocked is not final, so it goes out as a beat and not as a result. The beat is detached from
  // ctx so that a stopping host still sends it.
  if (res.Status == "blocked") {
    (void)sendBeat(base::WithoutCancel(ctx), store, permit.get(), task.ID, keys, reply, "blocked",
                   (*cell)->Network() ? "skip" : "rerun");
    return {};
  }
  if (res.Status == "yielded") {
    deferTask(ctx, task.ID, clock().Now() + base::kSecond * 2, "could not defer yielded task");
    return {};
  }
  if (res.Status == "waiting") return reportWait(ctx, store, task.ID, keys, reply, res);
  if (res.Status == "sleeping") return reportSleep(ctx, store, task.ID, keys, task.Bundle.size(), reply, res, tk);
  if (res.Status == "done") {
    // A collection error doesn't turn the task into a failure: the state stays "done", with the
    // files gathered and the error text beside them.
    Collected got = collectResults(workspace, MaxResult > 0 ? MaxResult : kDefaultMaxResult);
    TaskResult done{.State = "done",
                    .Text = res.Text,
                    .Files = std::move(got.files),
                    .Error = got.error ? got.error->message() : "",
                    .Steps = res.Steps,
                    .Tokens = res.Tokens,
                    .ModelSeconds = res.ModelSeconds,
                    .Notices = res.Notices,
                    .Remembered = res.Remembered};
    return sendResult(ctx, store, task.ID, keys, reply, done);
  }
  // Every status not handled above ends here as failed, keeping whatever text the run had
  // produced.
  TaskResult stopped{.State = "failed",
                     .Text = res.Text,
                     .Error = "stopped: " + res.Reason,
                     .Steps = res.Steps,
                     .Tokens = res.Tokens,
                     .Notices = res.Notices,
                     .Remembered = res.Remembered};
  return sendResult(ctx, store, task.ID, keys, reply, stopped);
}

}  // namespace agent
