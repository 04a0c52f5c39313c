/*
 * Starts a task's helpers on other hosts and reads how they ended, with the dispatcher passing on
 * sealed data between them. Start seals the helper's bundle under its master key, asks which hosts
 * may take it, and posts the bundle with one key envelope for each usable host. Result later asks
 * for the helper's state and opens its answer with the reply key whose public half Start
 * submitted. Grants are cut down on the way, so a helper gets no chunk its parent lacks.
 */
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/hive/host.h"
#include "agent/hive/task_run.h"
#include "base/encoding.h"

namespace agent {

// Follows the parent's order and merges delegations that share a name. Names the parent does not
// hold are ignored. Chunks {2, 0, 2} of a three-chunk grant pass on chunks 0 and 2, because the
// set sorts and drops repeats.
std::vector<Grant> delegatedGrants(const std::vector<Grant>& parent, const std::vector<GrantDelegation>& delegations) {
  std::vector<Grant> out;
  for (const Grant& g : parent) {
    bool named = false, whole = false;
    std::set<int64_t> chunks;
    for (const GrantDelegation& d : delegations) {
      if (d.name != g.Name) continue;
      named = true;
      // An empty chunk list stands for the whole grant and outweighs narrower delegations of the
      // same name.
      if (d.chunks.empty()) whole = true;
      chunks.insert(d.chunks.begin(), d.chunks.end());
    }
    if (!named) continue;
    if (whole) {
      out.push_back(g);
      continue;
    }
    // Indexes count the grant's chunks in file order; one the grant lacks passes nothing.
    Grant cut = g;
    cut.Chunks.clear();
    for (int64_t i : chunks) {
      if (i >= 0 && i < int64_t(g.Chunks.size())) cut.Chunks.push_back(g.Chunks[size_t(i)]);
    }
    // A grant left without chunks is dropped, so it does not reach the helper as an empty entry.
    if (!cut.Chunks.empty()) out.push_back(std::move(cut));
  }
  return out;
}

base::Result<void> hostSpawner::Start(const base::Context& ctx, const ChildTask& child, const Manifest& manifest,
                                      const std::vector<TaskFile>& files) {
  auto master = base::HexDecode(child.Master);
  if (!master || master->size() != kMasterKeySize) return base::Error("bad helper key");
  auto reply = SealKeyFromBytes(child.Reply);
  if (!reply) return reply.error();
  TaskBundle bundle{manifest, files};
  bundle.manifest.name = HiveAgentName(child.ID);
  auto sealed = sealBundle(*master, child.ID, bundle);
  if (!sealed) return sealed.error();

  // The bundle must be sealed before the hosts are asked for, since the query carries its sealed
  // size.
  std::string path = base() + "/peers?bytes=" + std::to_string(sealed->size());
  if (tk.ModelKey.empty()) path += "&free=1";
  peersReply peers;
  if (auto ok = h.call(ctx, "GET", path, nullptr, decodeInto(peers)); !ok) return ok.error();

  // The helper's capability is narrowed to what its spawn call passed on: a host cannot
  // shorten a grant's time to live, which its issuer signed, so "ttl_sec" stays a record.
  TaskKey key{.Master = child.Master,
              .ModelKey = tk.ModelKey,
              .ModelURL = tk.ModelURL,
              .Grants = delegatedGrants(tk.Grants, child.Grants)};
  const std::string plain = base::json::Canonical(key.ToJSON());
  const std::string aad = SealAAD(child.ID, "key");
  TaskSubmit submit{.ID = child.ID, .Bundle = *sealed, .Reply = reply->PublicB64()};
  // A host whose key does not parse or cannot be sealed to is passed over; starting fails only
  // when no host is left.
  for (const HostPublic& host : peers.Hosts) {
    auto pub = ParseSealPublic(host.Public);
    if (!pub) continue;
    auto env = Seal(*pub, plain, aad);
    if (!env) continue;
    submit.Keys[host.ID] = std::move(*env);
  }
  if (submit.Keys.empty()) return base::Error("no machine may take a helper of this task now");
  const nlohmann::ordered_json body = submit.ToJSON();
  return h.call(ctx, "POST", base() + "/spawn", &body, nullptr);
}

// Has three outcomes: an error when asking or opening failed, an empty optional while the helper
// has not ended, and otherwise a TaskResult, made up here if the helper left none.
base::Result<std::optional<TaskResult>> hostSpawner::Result(const base::Context& ctx, const ChildTask& child) {
  childrenReply answer;
  if (auto ok = h.call(ctx, "GET", base() + "/children/" + child.ID, nullptr, decodeInto(answer)); !ok) {
    // The status is recognised by its text in the message, so this branch depends on how h.call
    // words its errors.
    if (ok.error().message().find(" 404 ") != std::string::npos) {
      return std::optional<TaskResult>(
          TaskResult{.State = "cancelled", .Error = "the dispatcher no longer has this helper"});
    }
    return ok.error();
  }
  if (answer.State != "done" && answer.State != "failed" && answer.State != "cancelled") {
    return std::optional<TaskResult>();
  }
  if (answer.Result.empty()) {
    return std::optional<TaskResult>(TaskResult{
        .State = answer.State, .Error = answer.Expired ? "it ran out of time" : "it was stopped before it finished"});
  }
  auto reply = SealKeyFromBytes(child.Reply);
  if (!reply) return reply.error();
  // The associated data names this helper, so a result sealed for another one does not open, even
  // under the same reply key.
  auto plain = reply->Open(answer.Result, SealAAD(child.ID, "result"));
  if (!plain) return base::Wrapf(plain.error(), "opening its result: {}", plain.error().message());
  TaskResult r;
  if (auto ok = base::json::Decode(*plain, r); !ok) return ok.error();
  return std::optional<TaskResult>(std::move(r));
}

}  // namespace agent
