// What an account that lends GPUs sees of it: its nodes, held and released earnings,
// deposit and standby pay; and the count of its contributed GPUs that the gateway bases
// its eligibility decisions on.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// Builds two views of a tenant that lends nodes: what it has earned and still has on hold, and how
// many GPUs it contributes. Both walk the owners map under mu and pick out the tenant's nodes. The
// contributions view releases due earnings before it reads the account, and answers an unknown
// tenant with zeros. The eligibility view changes nothing, answers 404 for an unknown tenant, and
// counts GPUs through nodeContributedGPUs.
constexpr base::Duration kHoldDay = base::kHour * 24;

struct contribution {
  std::string Account{};
  double NodeShare = 0;
  double HoldDays = 0;
  double Earned = 0;
  double Pending = 0;
  double PendingVerified = 0;
  garnock::Deposit Deposit{};
  std::vector<OwnedNode> Nodes{};
  std::vector<Earning> Held{};
  std::optional<StandbyView> Standby{};

  ordered_json ToJSON() const {
    ordered_json o = ordered_json::object();
    Put(o, "account", Account);
    Put(o, "node_share", NodeShare);
    Put(o, "hold_days", HoldDays);
    Put(o, "earned", Earned);
    Put(o, "pending", Pending);
    Put(o, "pending_verified", PendingVerified);
    Put(o, "deposit", Deposit);
    Put(o, "nodes", Nodes);
    PutUnlessEmpty(o, "held", Held);
    PutUnlessEmpty(o, "standby", Standby);
    return o;
  }
};

struct accountEligibility {
  std::string Account{};
  std::string Email{};
  bool EmailVerified = false;
  int64_t OnlineGPUs = 0;
  int64_t RegisteredGPUs = 0;
  int64_t NodeCount = 0;

  ordered_json ToJSON() const {
    ordered_json o = ordered_json::object();
    Put(o, "account", Account);
    Put(o, "email", Email);
    Put(o, "email_verified", EmailVerified);
    Put(o, "online_gpus", OnlineGPUs);
    Put(o, "registered_gpus", RegisteredGPUs);
    Put(o, "node_count", NodeCount);
    return o;
  }
};

// Ignores case and surrounding blanks, so " cpu " and "CPU" both match. The length is tested
// first, which keeps the three index reads in range.
bool isCPU(std::string_view backend) {
  backend = base::TrimSpace(backend);
  return backend.size() == 3 && std::tolower(backend[0]) == 'c' && std::tolower(backend[1]) == 'p' &&
         std::tolower(backend[2]) == 'u';
}

}  // namespace

// Takes the largest count among the backends reporting "ok", not their sum, so a card listed under
// both CUDA and Vulkan counts once. With 2 CUDA devices on one backend and 3 Vulkan plus a CPU on
// another, the result is 3. A node kept for its owner's own use gives 0.
int64_t nodeContributedGPUs(const Descriptor& d) {
  if (d.OwnOnly) return 0;
  int64_t best = 0;
  for (const BackendStatus& b : d.Backends) {
    if (b.Status != "ok") continue;
    const auto n = std::count_if(b.Devices.begin(), b.Devices.end(), [](const Device& x) { return !isCPU(x.Backend); });
    best = std::max<int64_t>(best, n);
  }
  return best;
}

// The caller holds mu. Journal lines must be held before the release runs, because releasing may
// log entries. If nothing was released or collected, jheld is reset and saveHeldLocked is skipped.
void Controller::releaseForViewLocked(base::Time now) {
  holdJournalLocked();
  if (releaseEarningsLocked(now) || !heldLines.empty() || !heldRecon.empty()) {
    saveHeldLocked();
  } else {
    jheld = nullptr;
  }
}

void Controller::contributions(base::http::ResponseWriter& w, base::http::Request& r) {
  contribution out;
  out.Account = r.PathValue("tenant");
  // A share or hold that is not set above zero is reported as the default, 0.7 or seven days.
  out.NodeShare = NodeShare > 0 ? NodeShare : 0.7;
  const base::Duration hold = EarnHold > base::Duration{} ? EarnHold : kHoldDay * 7;
  // Divided as doubles to keep part days: a hold of 36 hours gives 1.5.
  out.HoldDays = double(hold.nanoseconds()) / double(kHoldDay.nanoseconds());
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    // Has to precede the reads below; otherwise an earning already due would still show as pending
    // and be missing from earned.
    releaseForViewLocked(now);
    if (auto it = accounts.find(out.Account); it != accounts.end() && it->second != nullptr) {
      const Account& a = *it->second;
      out.Earned = a.Earned;
      out.Pending = a.PendingTotal();
      out.PendingVerified = a.PendingVerifiedTotal();
      out.Held = a.Pending;
      out.Deposit = a.Deposit;
    }
    for (const auto& [node, owner] : owners) {
      if (owner == out.Account) out.Nodes.push_back(ownedNodeLocked(node, now));
    }
    out.Standby = standbyViewLocked(out.Account, now);
  }
  sortByName(out.Nodes);
  writeJSONResp(w, out.ToJSON());
}

void Controller::eligibility(base::http::ResponseWriter& w, base::http::Request& r) {
  accountEligibility out;
  out.Account = r.PathValue("tenant");
  std::string answer;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(out.Account);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    out.Email = std::string(base::TrimSpace(it->second->Email));
    out.EmailVerified = !out.Email.empty();
    const base::Time now = Now();
    for (const auto& [node, owner] : owners) {
      // Skips quarantined nodes and, below, nodes without a descriptor or without a usable GPU.
      // None of these raise NodeCount.
      if (owner != out.Account || quarantined.count(node)) continue;
      auto d = nodes.find(node);
      if (d == nodes.end()) continue;
      const int64_t g = nodeContributedGPUs(d->second);
      if (g <= 0) continue;
      ++out.NodeCount;
      out.RegisteredGPUs += g;
      auto last = seen.find(node);
      // A node is online if it was last seen no longer than LostAfter ago. With LostAfter at zero
      // or below, every node that got this far counts as online, even one never seen.
      if (LostAfter <= base::Duration{} || (last != seen.end() && now - last->second <= LostAfter)) {
        out.OnlineGPUs += g;
      }
    }
    answer = encodeJSONResp(out.ToJSON());
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
