#include <nlohmann/json.hpp>

#include "agent/hive/host.h"

namespace agent {

inline constexpr size_t kMaxRekeyEnvelopes = 64;

std::optional<std::map<std::string, std::string>> HiveHost::rekey(const base::Context& ctx, std::string_view taskID,
                                                                  size_t bundleBytes, const TaskKey& key) {
  std::string path = "/hive/v1/host/tasks/" + std::string(taskID) + "/peers?bytes=" + std::to_string(bundleBytes);
  if (key.ModelKey.empty()) path += "&free=1";
  // The sleep is reported after the run stopped, so the ask must outlive the run's context.
  peersReply peers;
  if (auto ok = call(base::WithoutCancel(ctx), "GET", path, nullptr, decodeInto(peers)); !ok) {
    log().Info("could not rekey a sleeping task", {{"task", taskID}, {"err", ok.error()}});
    return std::nullopt;
  }
  // The hosts are whoever the dispatcher lists: nothing here can tell that a key belongs to
  // a real host, so the task key is only as private as the dispatcher is honest.
  const std::string plain = base::json::Canonical(key.ToJSON());
  const std::string aad = SealAAD(taskID, "key");
  std::map<std::string, std::string> out;
  for (const HostPublic& h : peers.Hosts) {
    if (h.Class == "attested") continue;
    if (out.size() >= kMaxRekeyEnvelopes) break;
    auto pub = ParseSealPublic(h.Public);
    if (!pub) continue;
    auto env = Seal(*pub, plain, aad);
    if (!env) continue;
    out[h.ID] = std::move(*env);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent
