// One node per GPU: the split of the GPUs into a plan of nodes, the per-GPU agents beside
// the first node, and the list of node process IDs that GPU-use accounting leaves out.
#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/sharing/contrib.h"
#include "client/sharing/split_rule.h"
#include "client/system/childproc.h"
#include "client/system/free_port.h"

namespace client {
namespace {

std::mutex ownedMu;
std::vector<int> owned;  // guarded by ownedMu

// Index 0 takes the plain name and other indexes fill the pattern, so index 2 with
// "node-gpu{}.pid" gives "node-gpu2.pid".
std::string indexed(const std::string& dir, int index, const char* first, const char* pattern) {
  return base::fs::Join(dir, index == 0 ? std::string(first) : fmt::format(fmt::runtime(pattern), index));
}

}  // namespace

std::string agentSpec::keyFile(const std::string& dir) const { return indexed(dir, Index, "node.key", "node-gpu{}.key"); }
std::string agentSpec::tokenFile(const std::string& dir) const {
  return indexed(dir, Index, "join.token", "join-gpu{}.token");
}
std::string agentSpec::logFile(const std::string& dir) const { return indexed(dir, Index, "node.log", "node-gpu{}.log"); }
// killStaleAgents finds these files by the "node-gpu" prefix and ".pid" suffix, so a changed
// pattern must change there too.
std::string agentSpec::pidFile(const std::string& dir) const { return indexed(dir, Index, "node.pid", "node-gpu{}.pid"); }

void setOwnedRoots(std::vector<int> pids) {
  std::lock_guard lock(ownedMu);
  owned = std::move(pids);
}

std::vector<int> getOwnedRoots() {
  std::lock_guard lock(ownedMu);
  return owned;
}

std::vector<std::vector<int>> Manager::splitRule(const std::string& setting) {
  if (setting == "one") return {};
  if (!mach_) mach_ = std::make_unique<machineCache>(MachineTools, *clock);
  return splitGroups(mach_->get().GPUs, setting);
}

// Fewer than two groups give one default spec: index 0, no device list, a total of 1. The plan is
// therefore never empty, and startFirst relies on that when it takes the front element.
std::vector<agentSpec> Manager::plan() {
  const std::vector<std::vector<int>> groups = Groups(store_.Get().GPUSplit);
  if (groups.size() < 2) return {agentSpec{}};
  std::vector<agentSpec> out;
  for (size_t i = 0; i < groups.size(); i++) {
    out.push_back({.Index = int(i), .Devices = groups[i], .Total = int(groups.size())});
  }
  return out;
}

// planned_[0] is the first node, which runs as `child`, so agents[i] carries planned_[i + 1];
// three planned nodes make two agents. Each agent has its own back-off, so one that fails does not
// hold up the others.
void Manager::stepAgents(const base::Context& ctx, const Config& cfg) {
  if (planned_.size() < 2) {
    stopAgents();
    return;
  }
  while (agents.size() < planned_.size() - 1) agents.push_back({.spec = planned_[agents.size() + 1]});
  for (agentChild& a : agents) {
    if (a.pr && !a.pr->ended()) continue;
    if (a.pr) {
      a.backoff = std::clamp(a.backoff * 3, base::kSecond * 5, base::kSecond * 120);
      a.retryAfter = clock->Now() + a.backoff;
      base::log::Warn("a GPU agent stopped", {{"index", a.spec.Index}, {"err", a.pr->err()}});
      a.pr.reset();
      refreshOwned();
    }
    if (clock->Now() < a.retryAfter) continue;
    if (auto ok = startAgent(ctx, a, cfg); !ok) {
      // Failed starts in a row wait 10, 20, 40, 80, 160 and then 300 seconds, because a zero
      // back-off is raised to the lower bound.
      a.backoff = std::clamp(a.backoff * 2, base::kSecond * 10, base::kSecond * 300);
      a.retryAfter = clock->Now() + a.backoff;
      base::log::Warn("could not start a GPU agent", {{"index", a.spec.Index}, {"err", ok.error()}});
    }
  }
}

// Each start asks the gateway for a new join answer, since watchToken may have removed the earlier
// token file. `prep` must be set by now; step sees to that before it calls stepAgents.
base::Result<void> Manager::startAgent(const base::Context& ctx, agentChild& a, const Config& cfg) {
  auto info = join(ctx);
  if (!info) return base::Error(fmt::format("join token: {}", info.error().message()), info.error());
  const std::string token = a.spec.tokenFile(dir_);
  if (!info->JoinToken.empty()) {
    if (auto ok = base::fs::WriteAtomic(token, info->JoinToken, 0600); !ok) return ok.error();
  }
  std::vector<std::string> args = nodeArgsFor(*prep, freePort(), a.spec, cfg);
  args.insert(args.begin(), nodeBin_);
  auto p = Start(ctx, args, a.spec.logFile(dir_));
  if (!p) return p.error();
  a.pr = *p;
  (void)base::fs::WriteAtomic(a.spec.pidFile(dir_), std::to_string(a.pr->pid()), 0600);
  watchToken(a.pr, token);
  a.backoff = {};
  refreshOwned();
  return base::Ok();
}

// Ends the agents one after another, each with endNode's waits, then empties the list so that a
// later stepAgents fills it from the plan then in force.
void Manager::stopAgents() {
  for (agentChild& a : agents) {
    if (!a.pr) continue;
    std::shared_ptr<process> p = std::exchange(a.pr, nullptr);
    endNode(p, a.spec.pidFile(dir_));
  }
  agents.clear();
  refreshOwned();
}

void Manager::killStaleAgents() {
  for (const std::string& name : listNames(dir_)) {
    if (!name.starts_with("node-gpu") || !name.ends_with(".pid")) continue;
    const std::string file = base::fs::Join(dir_, name);
    if (auto text = base::fs::ReadFile(file)) {
      auto pid = base::ParseInt(trimSpace(*text));
      // The system may have given the recorded number to another process since, so it is killed
      // only when isNodeAgent recognises it. The file goes in either case.
      if (pid && *pid > 0 && isNodeAgent(pid_t(*pid))) killTree(pid_t(*pid));
    }
    (void)base::fs::Remove(file);
  }
}

// Builds the list anew from `child` and the agents, so it has to be called after each change to
// either. A missed call would leave an ended node in the GPU-use accounting or a running one out
// of it.
void Manager::refreshOwned() {
  std::vector<int> pids;
  if (child) pids.push_back(child->pid());
  for (const agentChild& a : agents) {
    if (a.pr) pids.push_back(a.pr->pid());
  }
  setOwnedRoots(std::move(pids));
}

}  // namespace client
