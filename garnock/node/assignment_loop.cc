/*
 * Keeps a node in step with its controller: each pass fetches the assignment, stops an engine that
 * no longer matches it, accepts a new one, then steps the supervisor and reports the running
 * instance. run repeats this after two seconds or on a push. accept and acceptWorker fill the
 * members, and a set current_ marks that an assignment is held; releaseAssignment empties them in
 * a fixed order. An assignment that cannot start yet leaves current_ empty, so the next pass tries
 * again.
 */
#include "garnock/node/assignment_loop.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "garnock/node/comfy/comfy_start.h"
#include "garnock/node/engines/engine_kind.h"
#include "garnock/node/assignment_fetch.h"
#include "garnock/node/own_models.h"
#include "garnock/node/models/model_fetcher.h"
#include "garnock/node/pipeline/rpc_server.h"
#include "pki/enroll.h"

namespace garnock {

std::string assignmentKey(const std::optional<Assignment>& a) { return assignmentKey(a ? &*a : nullptr); }

assignmentLoop::assignmentLoop(const serveConfig& c, const links& l, std::string key, std::string nodeID,
                               std::string endpoint, const std::atomic<bool>& quickStop, swapHandler& swap,
                               const base::Clock& clock)
    : c_(c), l_(l), key_(std::move(key)), nodeID_(std::move(nodeID)), endpoint_(std::move(endpoint)),
      quick_(quickStop), clock_(clock), swap_(swap) {
  cache_.path = stateFile(c.keyPath, "assignment.json");
  if (!c.modelDir.empty()) {
    // The product is taken as a double, so fractions survive: 1.5 GiB gives 1610612736 bytes.
    // Without a model folder fetcher_ stays null and accept skips the download.
    fetcher_ = std::make_unique<modelFetcher>(c.modelDir, int64_t(c.maxModelGiB * double(int64_t(1) << 30)));
  }
}

// Joins the tunnel thread among other things; destroying a std::thread that is still joinable
// would end the process.
assignmentLoop::~assignmentLoop() { releaseAssignment(); }

// Read at the moment of release, so a quick stop flagged beforehand cuts the drain from 60 seconds
// to 2.
base::Duration assignmentLoop::drainTime() const { return quick_.load() ? base::kSecond * 2 : base::kSecond * 60; }

void passQueue::push() {
  std::lock_guard lock(mu_);
  // A flag and not a count: several pushes during one pass lead to a single further pass.
  full_ = true;
  if (wake_) wake_();
}

bool passQueue::wait(const base::Context& ctx, base::Duration d, const base::Clock& clock) {
  // The sleep gets a child context, so a push ends only the sleep and leaves ctx alone. As with
  // the clock's Sleep in run, the result is true when ctx is done.
  auto [sleep, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // A push that came before the wait is served at once. Testing full_ and setting wake_ under
    // one lock leaves no gap in which a push could go unnoticed until the tick ends.
    if (full_) {
      full_ = false;
      cancel();
      return ctx.Done();
    }
    wake_ = cancel;
  }
  (void)clock.Sleep(sleep, d);
  std::lock_guard lock(mu_);
  wake_ = nullptr;
  full_ = false;  // the pass that follows serves a push that came meanwhile
  cancel();
  return ctx.Done();
}

base::Result<void> assignmentLoop::run(const base::Context& ctx) {
  const base::Duration tick = base::kSecond * 2;
  while (!(passes ? passes->wait(ctx, tick, clock_) : clock_.Sleep(ctx, tick))) {
    // The only error pass returns is errIdentityRevoked, and it has released the assignment by
    // then, so the early return needs no release here.
    if (auto ok = pass(ctx); !ok) return ok;
  }
  releaseAssignment();
  return base::Ok();
}

void assignmentLoop::report(const base::Context& ctx, const std::string& model, const std::string& reason,
                            bool logFailure) {
  FailureReport f{.Model = model, .Reason = reason};
  auto ok = post(ctx, *l_.controller, key_, pki::routeURL(c_.controller, "/v1/nodes/" + nodeID_ + "/failures"),
                 f.ToJSON(), clock_);
  if (!ok && logFailure) base::log::Warn("failure report", {{"err", ok.error()}});
}

base::Result<void> assignmentLoop::pass(const base::Context& ctx) {
  if (fetcher_ && current_) fetcher_->touchAssignment(*current_);
  auto fetched = fetchAssignment(ctx, *l_.controller, c_.controller, nodeID_);
  std::optional<Assignment> a;
  // Stays true only when neither the controller nor the saved copy gave an answer. An empty answer
  // is not a failure: a 204 stops the running engine, while an outage leaves it running.
  bool failed = !fetched;
  if (fetched) {
    a = *fetched;
    if (auto ok = cache_.confirmed(a, clock_.Now()); !ok) base::log::Warn("assignment not saved", {{"err", ok.error()}});
  } else if (transportError(fetched.error()) && !current_) {
    // The offline rule: no answer at all, nothing running, and a recent confirmation on
    // disk (with mutual TLS the identity was resumable, or start-up would have failed).
    if (auto saved = cache_.load(clock_.Now())) {
      base::log::Info("controller unreachable; resuming the saved assignment",
                      {{"model", saved->Model}, {"role", saved->Role}});
      a = *saved;
      failed = false;
    }
  }
  // Comes after cache_.confirmed, which thus gets the names as the controller sent them; a resumed
  // copy takes the same path. The keys compared below then both belong to localized assignments.
  if (a) localizeAssignment(*a, c_.modelDir);
  if (a && (a->Own || !c_.ownOnly)) {
    if (auto ok = localizeOwn(*a, ownFiles); !ok) {
      base::log::Warn("assignment ignored", {{"err", ok.error()}});
      // With failed still false, an ignored assignment counts as withdrawn, and an engine running
      // for an earlier one is stopped below.
      a.reset();
    }
  } else if (a) {
    base::log::Warn("assignment ignored: this node runs its owner's own models only", {{"model", a->Model}});
    a.reset();
  }

  // Once revoked, the controller refuses the node's handshake on every new connection, so
  // the 403 comes only over a connection kept from before; the node's own copy of the
  // revocation list, which names it too, tells the same.
  const bool revoked = failed && (fetched.error().is(errIdentityRevoked) || (l_.id && l_.id->Revoked(nodeID_)));
  if (revoked) {
    base::log::Error("identity revoked by the operator; stopping", {{"id", nodeID_}});
    releaseAssignment();
    return errIdentityRevoked;
  }
  if (!failed && current_ && assignmentKey(a) != assignmentKey(current_)) {
    base::log::Info("assignment withdrawn or changed; stopping engine", {{"model", current_->Model}});
    releaseAssignment();
  }
  // Runs in the same pass as the release above, so a changed assignment is taken up without
  // waiting for another tick. accept may leave current_ empty, hence the second test below.
  if (!current_ && !failed && a) accept(ctx, std::move(*a));
  if (current_) serveCurrent(ctx);
  return base::Ok();
}

void assignmentLoop::serveCurrent(const base::Context& ctx) {
  const std::string& engineBase = engineBase_;
  auto kind = kindFor(*current_, c_.specs);
  const bool worker = current_->Role == "rpc";
  // A worker serves no HTTP: its RPC server is up when it accepts connections, or while
  // it is busy carrying a tunnel.
  const bool up = sup_->proc() != nullptr &&
                  (worker ? workerHealthy({"127.0.0.1:" + std::to_string(c_.port + 1000), rpcNet_}, sup_->proc()) : kind->healthy(ctx, engineBase, engineKey_->get()));
  // Step 2 gives the assignment up; any other value but 0 ends this pass without a report to the
  // controller. Only step 0 with a healthy engine goes on to post the instance.
  const int step = sup_->Step(up);
  if (step == 2) {
    // Must come before the release, which clears current_ and sup_. If the controller still hands
    // out the same assignment, the next pass accepts it afresh.
    report(ctx, current_->Model, "engine crash loop: " + sup_->LastOutput);
    releaseAssignment();
    return;
  }
  if (step != 0 || !up) return;
  // The engine is up, so the decrypted copy can go; the start function opens the weights again for
  // each restart.
  if (weights_) (void)weights_->dropPlaintext();
  Instance in{.Model = current_->Model, .Endpoint = endpoint_, .Engine = current_->Engine, .GPU = current_->GPU,
              .Role = current_->Role, .Search = c_.search && current_->Role != "rpc"};
  if (l_.relay) in.Relay = l_.relay->Current().Addr;
  if (worker) {
    // The head reaches a worker through its tunnel, so the listener's address replaces the node's
    // endpoint.
    in.Endpoint = tunnelListener_->Addr();
    in.Epoch = rpcEpoch.load();
  }
  if (current_->Kind.empty() && !c_.noModelBench && !worker) {
    // Made on first use and dropped on release, so a bencher serves one assignment only.
    if (!bencher_) bencher_ = std::make_unique<modelBencher>();
    in.Bench = bencher_->get(ctx, engineBase, current_->Model, current_->Embed, engineKey_->get());
  }
  auto ok = post(ctx, *l_.controller, key_, pki::routeURL(c_.controller, "/v1/nodes/" + nodeID_ + "/instances"),
                 in.ToJSON(), clock_);
  if (!ok) base::log::Warn("report", {{"err", ok.error()}});
}

// Checks and prepares everything in locals first. Each early return leaves current_ empty, and the
// next pass starts over with whatever the controller then sends.
void assignmentLoop::accept(const base::Context& ctx, Assignment a) {
  if (!c_.engines.contains(a.Engine)) {
    base::log::Error("assigned an engine this node does not have", {{"engine", a.Engine}});
    return;
  }
  if (!a.Role.empty()) {
    // The tunnels between head and workers are built on l_.id, so without an identity both roles
    // are refused.
    if (!l_.id) {
      base::log::Error("refusing pipeline role without mTLS", {{"model", a.Model}, {"role", a.Role}});
      report(ctx, a.Model, "pipelines need mTLS", false);
      return;
    }
  }
  auto kind = kindFor(a, c_.specs);
  const std::string dir = kind->dir(c_.engines.at(a.Engine));
  // Branches off before the download, which a worker does not need.
  if (a.Role == "rpc") {
    acceptWorker(std::move(a), dir);
    return;
  }
  // With two workers and one address in RPC the head waits, 1 being less than 2; this is no
  // failure and is not reported.
  if (a.Role == "head" && a.RPC.size() < a.Workers.size()) {
    base::log::Info("pipeline head waiting for workers",
                    {{"model", a.Model}, {"ready", std::to_string(a.RPC.size())}, {"workers", std::to_string(a.Workers.size())}});
    return;
  }
  if (fetcher_) {
    auto [sha256, size] = catalogSums(l_.caPEM, a);
    // The node's own context: a download outlives the pass that started it.
    readiness r = fetcher_->Ensure(ctx, sha256, size, a);
    if (r.err) {
      base::log::Error("model download failed", {{"model", a.Model}, {"err", *r.err}});
      report(ctx, a.Model, "model download failed: " + r.err->message());
      return;
    }
    if (!r.ready) {
      // Passes come about every two seconds, so progress is logged only after more than 20. The
      // wait for prepare below shares lastProgress_.
      if (clock_.Now() - lastProgress_ > base::kSecond * 20) {
        lastProgress_ = clock_.Now();
        base::log::Info("downloading the assigned model", {{"model", a.Model}, {"progress", r.progress}});
      }
      return;
    }
  }
  const base::Time now = clock_.Now();
  prepResult pr = kind->prepare(ctx, prep{.a = a, .dir = dir, .fetcher = fetcher_.get(), .installDir = c_.installDir,
                                          .engineRoot = c_.engineRoot, .since = &since_, .now = now});
  if (!pr.fail.empty()) {
    base::log::Error("cannot run the assigned model", {{"model", a.Model}, {"reason", pr.fail}});
    report(ctx, a.Model, pr.fail);
    return;
  }
  if (!pr.ready) {
    if (now - lastProgress_ > base::kSecond * 20) {
      lastProgress_ = now;
      base::log::Info(pr.wait, {{"model", a.Model}, {"progress", pr.progress}});
    }
    return;
  }
  std::unique_ptr<weights> w;
  if (kind->needsFile()) {
    // Each start of a sealed model asks for its key anew, so a node whose clearance was
    // withdrawn cannot restart it.
    weights::KeyFetcher key = [this, model = a.Model](const base::Context& kctx) {
      return fetchDEK(kctx, *l_.controller, c_.controller, nodeID_, model);
    };
    auto made = newWeights(l_.caPEM, std::move(key), a);
    // Opened here ahead of the engine's start, so rejected weights are reported before any tunnel
    // or listener exists.
    auto opened = made ? (*made)->open(ctx) : base::Result<weights::opened>(made.error());
    if (!opened) {
      base::log::Error("refusing to load model", {{"model", a.Model}, {"err", opened.error()}});
      report(ctx, a.Model, "weights rejected: " + opened.error().message());
      if (made) (*made)->close();
      return;
    }
    w = std::move(*made);
  }
  std::vector<std::string> entrances;
  std::function<void()> closeEntrances;
  if (a.Role == "head") {
    auto t = dialTunnelsWithDrop(l_.id, a.RPC);
    if (!t) {
      base::log::Error("rpc tunnels", {{"model", a.Model}, {"err", t.error()}});
      if (w) w->close();
      return;
    }
    base::log::Info("pipeline head: tunnels to workers ready", {{"model", a.Model}, {"workers", std::to_string(t->addrs.size())}});
    // The start function keeps a copy of these addresses, so a restarted engine uses the same
    // tunnels; they stay open until the release.
    entrances = t->addrs;
    closeEntrances = t->close;
  }
  const std::string engineBase = "http://127.0.0.1:" + std::to_string(c_.port + 1000) + kind->routes(dir);
  // A fresh holder per assignment: a proxy kept by a draining handler never reads the key
  // of the next assignment's engine.
  auto key = std::make_shared<engineKey>();
  // The key is read through a function at each use, because the engine starts later and is handed
  // the same holder.
  auto api = openNodeAPI(c_, l_, key_, a, engineBase, [key] { return key->get(); },
                         [this](base::http::Handler h) { swap_.set(std::move(h)); });
  if (!api) {
    base::log::Error("listen", {{"err", api.error()}});
    // Weights opened for a pass that then fails are closed now, so no pass leaves a
    // decrypted copy behind for the next one to pile another on.
    if (w) w->close();
    if (closeEntrances) closeEntrances();
    return;
  }
  // The steps that can turn the assignment away are done, so the members are set together.
  // current_, weights_ and engineKey_ come before sup_, whose start function reads them.
  weights_ = std::move(w);
  engineKey_ = key;
  engineBase_ = engineBase;
  closeEntrances_ = std::move(closeEntrances);
  api_ = std::move(*api);
  current_ = std::move(a);
  sup_ = std::make_unique<supervisor>(
      [this, dir, entrances]() -> base::Result<std::unique_ptr<engineProc>> {
        base::log::Info("starting engine", {{"model", current_->Model}, {"engine", current_->Engine}});
        auto k = kindFor(*current_, c_.specs);
        launch l{.dir = dir, .a = *current_, .port = c_.port + 1000, .comfyKeep = c_.comfyKeep,
                 .engineRoot = c_.engineRoot, .comfyStart = startComfy};
        l.rpc = entrances;
        l.key = engineKey_;
        if (k->needsFile() && weights_) {
          // A restart can happen in a later pass, so the context of the accepting pass is not used
          // here.
          auto f = weights_->open(base::Background());
          if (!f) return f.error();
          l.file = f->path;
          l.noMmap = f->noMmap;
        }
        return k->start(l);
      },
      clock_);
  base::log::Info("assignment accepted",
                  {{"model", current_->Model}, {"engine", current_->Engine}, {"endpoint", endpoint_}});
}

// A worker needs no model file and no node API: its port (or the tunnel address) carries
// the tunnel listener, and its RPC server sits on the engine port behind it, on the
// loopback of a network of its own.
void assignmentLoop::acceptWorker(Assignment a, const std::string& dir) {
  auto l = tcpListener::Listen(tunnelAddr.empty() ? "127.0.0.1:" + std::to_string(c_.port) : tunnelAddr);
  if (!l) {
    base::log::Error("listen", {{"err", l.error()}});
    return;
  }
  tunnelListener_ = std::move(*l);
  rpcNet_ = rpcNetwork();
  try {
    // The thread works on the listener by reference, so tunnelListener_ must not be reset before
    // the thread is joined.
    tunnelServer_ = std::thread(
        [this, head = a.Head, target = tunnelTarget("127.0.0.1:" + std::to_string(c_.port + 1000), rpcNet_)] {
          serveTunnel(l_.id, *tunnelListener_, head, target);
        });
  } catch (const std::system_error& e) {
    // Out of threads: this pass fails like a listener that would not open; the next tries again.
    base::log::Error("listen", {{"err", e.what()}});
    tunnelListener_.reset();
    rpcNet_.reset();
    return;
  }
  current_ = std::move(a);
  sup_ = std::make_unique<supervisor>(
      [this, dir]() -> base::Result<std::unique_ptr<engineProc>> {
        base::log::Info("starting rpc server for pipeline",
                        {{"model", current_->Model}, {"head", current_->Head}, {"engine", current_->Engine}});
        return startRPCServer(dir, c_.port + 1000, current_->Device, current_->RPCCache, rpcEpoch, rpcNet_.get());
      },
      clock_);
  base::log::Info("pipeline worker assignment accepted",
                  {{"model", current_->Model}, {"head", current_->Head}, {"listen", tunnelListener_->Addr()}});
}

// Takes things down from the outside in: requests first, then the API, the tunnels, the engine and
// last what the engine used. Parts that were never set are skipped, so it also works with nothing
// held and when called twice.
void assignmentLoop::releaseAssignment() {
  const base::Duration drain = drainTime();
  // Comes first, so requests under way get the drain time while the engine still runs.
  swap_.drain(drain);
  if (api_) api_->shutdown(drain);
  api_.reset();
  // Closed before the join, since the thread serves on this listener, and destroyed only after it.
  if (tunnelListener_) tunnelListener_->Close();
  if (tunnelServer_.joinable()) tunnelServer_.join();
  tunnelListener_.reset();
  if (closeEntrances_) closeEntrances_();
  closeEntrances_ = nullptr;
  // The engine stops before weights_ is closed, as it may still be using the opened file.
  if (sup_) sup_->Stop();
  sup_.reset();
  rpcNet_.reset();
  bencher_.reset();
  if (weights_) weights_->close();
  weights_.reset();
  // Cleared last, because the supervisor's start function dereferences current_.
  current_.reset();
}

}  // namespace garnock
