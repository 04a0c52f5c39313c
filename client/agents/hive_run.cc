/*
 * Turns an agent's stored record into a session and runs the agent from it. hiveOpen gathers the
 * record, keyring, store, journal and holder name; HiveExec passes that session to runAgent, which
 * builds the cell, model and disk and hands them to agent::RunLeased. Other processes can watch a
 * run through the files HiveExec leaves, so its order matters: the old error text goes first, and
 * at the end come the new error text, the pid file, the lease and the run mark.
 */
#include "client/agents/hive_run.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <tuple>

#include "agent/cell/disk.h"
#include "agent/cell/gvisor_cell.h"
#include "agent/cell/process_cell.h"
#include "agent/loop/chat_model.h"
#include "agent/loop/runner.h"
#include "agent/store/file_store.h"
#include "agent/store/http_store.h"
#include "agent/store/lease.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/agents/hive_error.h"
#include "client/api/router.h"
#include "client/cli/cli_run.h"
#include "client/clibase/cli_runner.h"
#include "client/models/gguf.h"
#include "client/platform/platform.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

// The record's Cell string must match exactly. An unknown or empty name is an error, not a
// fallback to one of the other cells.
base::Result<std::shared_ptr<agent::Cell>> buildCell(const base::Context& ctx, Store& store, const hiveSession& sess) {
  const std::string workspace = base::fs::Join(sess.dir, "workspace");
  if (sess.a.Cell == "gvisor") {
    auto cell = hiveGVisorCell(store, sess.dir);
    if (!cell) return cell.error();
    return std::shared_ptr<agent::Cell>(*cell);
  }
  if (sess.a.Cell == "process") {
    auto ws = absolutePath(workspace);
    if (!ws) return ws.error();
    return std::shared_ptr<agent::Cell>(std::make_shared<agent::ProcessCell>(*ws, true));
  }
  if (sess.a.Cell == "vm") return newHiveVMCell()(ctx, store, sess.a.ID);
  return base::Errorf("agent {}: unknown cell \"{}\"", sess.a.ID, sess.a.Cell);
}

// An engine's answer as the HTTP client hands one back, for the chat model client.
class engineSource : public base::http::ClientResponse::Source {
 public:
  explicit engineSource(LocalAnswer a) : a_(std::move(a)) {}
  int status() const override { return a_.status(); }
  const base::http::Header& header() const override { return a_.header(); }
  const base::http::Header& trailer() const override { return trailer_; }
  // A read of 0 bytes marks the end. A failed read leaves ended_ false, so a broken answer is not
  // taken for a complete one.
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = a_.Read(buf, n);
    if (r && *r == 0) ended_ = true;
    return r;
  }
  bool Ended() const override { return ended_; }

 private:
  LocalAnswer a_;
  // Stays empty; trailer() returns a reference and needs an object that lives as long as the
  // source.
  base::http::Header trailer_;
  bool ended_ = false;
};

// The chat model a Bot takes here: no embedding or MLX model; the speed-test model only
// when nothing else is here; then the fastest measured, then the largest.
std::optional<LocalModel> localChatModel(LocalRunner& runner) {
  std::optional<LocalModel> best;
  // Tuples compare from the left: a "benchmark" model with speed 90 loses to another with speed 5,
  // because false sorts below true. Size counts only when the speeds are equal.
  auto rank = [&](const LocalModel& m) { return std::tuple(m.Source != "benchmark", runner.Speed(m.Name), m.Size); };
  for (const LocalModel& m : runner.Models()) {
    if (m.Engine == "mlx") continue;
    // Only a model whose GGUF data was read and shows pooling is dropped; one without readable
    // data stays a candidate.
    if (auto info = ggufOf(m); info && info->Pooling > 0) continue;
    // Strictly greater, so the first listed of two equal models is kept.
    if (!best || rank(m) > rank(*best)) best = m;
  }
  return best;
}

// The code becomes the first line of "error.txt". Other hive errors, such as not_signed_in, end as
// "failed"; their text still follows on the next line.
std::string stopCode(const base::Error& err) {
  if (err.is(agent::ErrTakenOver)) return "taken_over";
  if (err.is(agent::ErrLeaseHeld)) return "held_elsewhere";
  // Nothing a rerun mends: the status says what the person has to do first.
  if (auto h = AsHiveError(err); h && h->Code == "no_local_model") return h->Code;
  return "failed";
}

}  // namespace

// Works on the text of the path: with "/d" as the current folder, "a/../b" becomes "/d/b". Links
// are not resolved and the path need not exist.
base::Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Errorf("{}: {}", path, ec.message());
  return abs.lexically_normal().string();
}


// A file of nothing but white space gives an empty string, not an error, so a caller that needs a
// value must test for that too.
base::Result<std::string> readTrimmed(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  return std::string(base::TrimSpace(*text));
}

std::function<base::Result<std::string>()>& hiveHostName() {
  static std::function<base::Result<std::string>()> f = []() -> base::Result<std::string> {
    char buf[256] = {};
    // One byte less than the zeroed buffer, so a name cut to fit still ends in a zero.
    if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error("the host name cannot be read");
    return std::string(buf);
  };
  return f;
}

// An empty setting or host name counts as absent. Leases are compared by this name, so a machine
// whose name changes no longer recognises a lease it took under the old one.
std::string hiveHolder(Store& store) {
  const Config cfg = store.Get();
  if (cfg.Hive && !cfg.Hive->Holder.empty()) return cfg.Hive->Holder;
  if (auto host = hiveHostName()(); host && !host->empty()) return *host;
  return "this-computer";
}

base::Result<std::shared_ptr<agent::Store>> hiveOpenStore(Store& store) {
  const Config cfg = store.Get();
  if (cfg.Hive && !cfg.Hive->Store.empty()) {
    auto token = readTrimmed(cfg.Hive->StoreTokenFile);
    if (!token || token->empty()) return base::Error("the store's token file (hive.store_token_file) is missing");
    auto s = std::make_shared<agent::HTTPStore>();
    s->BaseURL = cfg.Hive->Store;
    // Takes off a single slash: "base/" becomes "base", but "base//" keeps one.
    if (s->BaseURL.ends_with('/')) s->BaseURL.pop_back();
    s->Token = *token;
    s->Client = agent::NewStoreClient();
    if (!cfg.Hive->StoreCA.empty()) {
      if (auto ok = s->UseCA(cfg.Hive->StoreCA); !ok) return ok.error();
    }
    return std::shared_ptr<agent::Store>(s);
  }
  auto fs = agent::NewFileStore(base::fs::Join(base::fs::Join(store.Dir(), "hive"), "store"));
  if (!fs) return fs.error();
  return std::shared_ptr<agent::Store>(*fs);
}

base::Result<hiveSession> hiveOpen(const base::Context& ctx, Store& store, std::string_view id) {
  // Comes first because the id becomes part of a folder path in the next steps.
  if (auto ok = validID(id); !ok) return ok.error();
  hiveSession sess;
  sess.dir = hiveAgentDir(store.Dir(), id);
  auto text = base::fs::ReadFile(base::fs::Join(sess.dir, "agent.json"));
  if (!text) {
    // Only a missing record means the agent does not exist; other read errors, such as a denied
    // one, pass through unchanged.
    if (text.error().is(base::fs::ErrNotExist)) return hiveError("not_found", "没有这个智能体。");
    return text.error();
  }
  if (auto ok = base::json::Decode(*text, sess.a); !ok) return base::Wrapf(ok.error(), "agent {}: {}", id, ok.error().message());
  auto master = agent::ReadMasterKey(base::fs::Join(store.Dir(), "hive.key"));
  if (!master) return hiveError("no_master_key", "找不到智能体的主密钥（hive.key），没有它就打不开已有的智能体。");
  auto keys = agent::NewKeyring(*master, id);
  if (!keys) return keys.error();
  sess.keys = *keys;
  auto s = hiveOpenStore(store);
  if (!s) return s.error();
  sess.store = *s;
  auto j = agent::OpenJournal(ctx, sess.store, sess.keys, id);
  if (!j) return j.error();
  sess.journal.emplace(std::move(*j));
  sess.holder = hiveHolder(store);
  return sess;
}

// Creates no folders; runAgent makes "workspace" and "state" before it builds the cell. The root
// file system depends on the data folder alone, so its agents share it.
base::Result<std::shared_ptr<agent::GVisorCell>> hiveGVisorCell(Store& store, const std::string& agentDir) {
  auto cell = std::make_shared<agent::GVisorCell>();
  cell->Runsc = base::proc::LookPath("runsc").value_or("runsc");
  auto root = absolutePath(hiveRootfs(store.Dir()));
  if (!root) return root.error();
  auto ws = absolutePath(base::fs::Join(agentDir, "workspace"));
  if (!ws) return ws.error();
  auto state = absolutePath(base::fs::Join(agentDir, "state"));
  if (!state) return state.error();
  cell->RootFS = *root;
  cell->Workspace = *ws;
  cell->StateDir = *state;
  cell->Net = false;
  return cell;
}

void hiveReleaseLease(const base::Context& ctx, const hiveSession& sess) {
  agent::Lease lease(sess.store, sess.keys, sess.a.ID, sess.holder, agent::kDefaultLeaseTTL);
  if (auto cur = lease.Current(ctx); cur && cur->Holder == sess.holder) {
    // This Lease object is new and has not taken the lease itself, so it first acquires it under
    // the same holder name, then releases it. If acquiring fails, nothing is released.
    if (lease.Acquire(ctx)) (void)lease.Release(ctx);
  }
}

// When the session cannot be opened, this returns before the error text, mark or pid file is
// touched; the caller gets the error only in the result.
agent::LeasedRun HiveExec(const base::Context& ctx, Store& store, std::string_view id) {
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return {{}, sess.error()};
  const std::string errPath = base::fs::Join(sess->dir, "error.txt");
  (void)base::fs::Remove(errPath);
  // No return may be added between here and unmarkRun, or the mark would stay behind.
  const int mark = markRun(sess->dir);
  agent::LeasedRun run = runAgent(ctx, store, *sess);
  // The stop code is in place before "run.pid" goes: a status read between the two would
  // find neither a running executor nor an error, and show a failed agent as paused.
  if (run.error && !ctx.Err()) {
    const std::string code = stopCode(*run.error);
    base::log::Warn("agent stopped with an error", {{"agent", sess->a.ID}, {"code", code}, {"err", *run.error}});
    (void)writeFileAtomic(errPath, code + "\n" + run.error->message() + "\n", 0600);
  }
  // Cleared by the executor itself, since the core that started it may be gone; a newer
  // executor's number is left in place.
  const std::string pidPath = base::fs::Join(sess->dir, "run.pid");
  if (readPid(pidPath) == ::getpid()) (void)base::fs::Remove(pidPath);
  // ctx has already ended here, so the lease calls get a fresh context.
  if (ctx.Err()) hiveReleaseLease(base::Background(), *sess);
  // Held until the lease is given up: a stop that waits for this run waits for that too.
  unmarkRun(mark);
  return run;
}

// Folders, cell, model and disk come before the lease, so a failed setup returns without having
// tried to take it.
agent::LeasedRun runAgent(const base::Context& ctx, Store& store, hiveSession& sess) {
  for (const char* sub : {"workspace", "state"}) {
    if (auto ok = base::fs::MkdirAll(base::fs::Join(sess.dir, sub), 0700); !ok) return {{}, ok.error()};
  }
  auto cell = buildCell(ctx, store, sess);
  if (!cell) return {{}, cell.error()};
  auto model = newHiveModel()(store, sess.a);
  if (!model) return {{}, model.error()};
  auto disk = agent::NewDisk(sess.store, sess.keys, base::fs::Join(sess.dir, "workspace"));
  if (!disk) return {{}, disk.error()};

  agent::Runner r;
  // Points into the caller's session, which must have its journal set and outlive the run.
  r.Journal = &*sess.journal;
  r.Disk = std::shared_ptr<agent::Disk>(std::move(*disk));
  r.Cell = *cell;
  r.Model = *model;
  r.Holder = sess.holder;
  r.Manifest.name = sess.a.ID;
  r.Manifest.model = sess.a.Model;
  r.Manifest.task = sess.a.Task;
  r.Manifest.max_steps = sess.a.MaxSteps;
  r.Manifest.max_tokens = sess.a.MaxTokens;
  agent::Lease lease(sess.store, sess.keys, sess.a.ID, sess.holder, agent::kDefaultLeaseTTL);
  return agent::RunLeased(ctx, lease, r);
}

base::Result<std::shared_ptr<agent::Model>> gatewayModel(Store& store) {
  auto g = cliPlatform(store);
  if (!g) return hiveError("not_signed_in", "还没有登录。先打开Tembra注册或登录。");
  auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = kPlatformTimeout});
  // The command line's way out: Tor switch and gateway failover, with its time-out.
  client->Use([transport = g->transport](const base::Context& ctx, base::http::ClientRequest req,
                                          const base::http::RoundTripFunc&) {
    // Requests without a positive time-out get the platform's; one that sets its own keeps it. The
    // next round trip is ignored, since g->transport does the sending.
    if (req.timeout <= base::Duration{}) req.timeout = kPlatformTimeout;
    auto resp = transport(ctx, std::move(req));
    // The task's record is read by the person: the platform's failure in their words.
    if (!resp) return base::Result<base::http::ClientResponse>(platformUnreachable(resp.error()).value_or(resp.error()));
    return resp;
  });
  auto m = std::make_shared<agent::ChatModel>();
  m->BaseURL = g->base + "/v1";
  m->Key = g->key;
  m->Client = client;
  return std::shared_ptr<agent::Model>(m);
}

base::Result<std::shared_ptr<agent::Model>> localAgentModel(Store& store) {
  std::shared_ptr<LocalRunner> runner = cliRunner()(store);
  // The model is chosen once, here; one downloaded later is not picked up until this function is
  // called again.
  std::optional<LocalModel> model = runner->EngineReady() ? localChatModel(*runner) : std::nullopt;
  if (!model) return hiveError("no_local_model", kNoLocalModelText);
  auto router = std::make_shared<Router>(store, nullptr, runner);
  auto client = std::make_shared<base::http::Client>();
  // The layer answers every call itself and never passes it on, so no request leaves.
  client->Use([router, model = *model](const base::Context& ctx, base::http::ClientRequest req,
                                       const base::http::RoundTripFunc&) -> base::Result<base::http::ClientResponse> {
    // Only the request's body is used; the path is fixed. That is why the ChatModel below gets
    // neither a base URL nor a key.
    auto answer = router->Local(ctx, "/v1/chat/completions", std::move(req.body), model);
    if (!answer) return answer.error();
    return base::http::ClientResponse(std::make_unique<engineSource>(std::move(*answer)));
  });
  auto m = std::make_shared<agent::ChatModel>();
  m->Client = std::move(client);
  return std::shared_ptr<agent::Model>(m);
}

// Any mode but "local" means the gateway, an empty one included. A failing local model does not
// fall back to it.
base::Result<std::shared_ptr<agent::Model>> hiveModel(Store& store, const HiveAgent& a) {
  if (a.ModelMode == "local") return localAgentModel(store);
  return gatewayModel(store);
}

}  // namespace client
