#include "garnock/node/assignment_loop.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "garnock/node/assignment_fetch.h"
#include "pki/enroll.h"

namespace garnock {

std::string assignmentKey(const std::optional<Assignment>& a) {
  if (!a) return "";
  std::string k = a->Model + "|" + a->Engine + "|" + a->Role + "|" + a->Head;
  for (const RPCPeer& p : a->RPC) k += "|" + p.NodeID + "@" + p.Addr + "#" + std::to_string(p.Epoch);
  return k;
}

assignmentLoop::assignmentLoop(const serveConfig& c, const links& l, std::string key, std::string nodeID,
                               std::string endpoint, const std::atomic<bool>& quickStop, const base::Clock& clock)
    : c_(c), l_(l), key_(std::move(key)), nodeID_(std::move(nodeID)), endpoint_(std::move(endpoint)),
      quick_(quickStop), clock_(clock) {
  // Until the swap handler lands, the direct path it would serve does not exist either:
  // the chain lives only on the node API's own server.
  install_ = [](base::http::Handler) {};
}

assignmentLoop::~assignmentLoop() { releaseAssignment(); }

base::Duration assignmentLoop::drainTime() const { return quick_.load() ? base::kSecond * 2 : base::kSecond * 60; }

base::Result<void> assignmentLoop::run(const base::Context& ctx) {
  while (!clock_.Sleep(ctx, base::kSecond * 2)) {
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
  auto fetched = fetchAssignment(ctx, *l_.controller, c_.controller, nodeID_);
  std::optional<Assignment> a;
  bool failed = !fetched;
  if (fetched) a = *fetched;
  if (a) localizeAssignment(*a, c_.modelDir);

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
  if (!current_ && !failed && a) accept(ctx, std::move(*a));
  return base::Ok();
}

void assignmentLoop::accept(const base::Context& ctx, Assignment a) {
  if (!c_.engines.contains(a.Engine)) {
    base::log::Error("assigned an engine this node does not have", {{"engine", a.Engine}});
    return;
  }
  if (!a.Role.empty()) {
    if (!l_.id) {
      base::log::Error("refusing pipeline role without mTLS", {{"model", a.Model}, {"role", a.Role}});
      report(ctx, a.Model, "pipelines need mTLS", false);
      return;
    }
    base::log::Error("cannot run the assigned model", {{"model", a.Model}, {"reason", "pipelines not available in this build"}});
    report(ctx, a.Model, "pipelines not available in this build");
    return;
  }
  auto w = newWeights(l_.caPEM, nullptr, a);
  auto opened = w ? (*w)->open(ctx) : base::Result<weights::opened>(w.error());
  if (!opened) {
    base::log::Error("refusing to load model", {{"model", a.Model}, {"err", opened.error()}});
    report(ctx, a.Model, "weights rejected: " + opened.error().message());
    if (w) (*w)->close();
    return;
  }
  const std::string engineBase = "http://127.0.0.1:" + std::to_string(c_.port + 1000);
  auto api = openNodeAPI(c_, l_, key_, a, engineBase, install_);
  if (!api) {
    base::log::Error("listen", {{"err", api.error()}});
    // Weights opened for a pass that then fails are closed now, so no pass leaves a
    // decrypted copy behind for the next one to pile another on.
    (*w)->close();
    return;
  }
  weights_ = std::move(*w);
  api_ = std::move(*api);
  current_ = std::move(a);
  base::log::Info("assignment accepted",
                  {{"model", current_->Model}, {"engine", current_->Engine}, {"endpoint", endpoint_}});
}

void assignmentLoop::releaseAssignment() {
  const base::Duration drain = drainTime();
  if (api_) api_->shutdown(drain);
  api_.reset();
  if (weights_) weights_->close();
  weights_.reset();
  current_.reset();
}

}  // namespace garnock
