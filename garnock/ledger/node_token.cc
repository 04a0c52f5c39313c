// An account's own node join token, asked for through the gateway: a node that enrols
// with it is admitted as a volunteer owned by the account, and earns for it. With a
// minimum deposit set, only an account whose deposit covers it gets one.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {
namespace {

constexpr int64_t kNodeTokenBodyLimit = 512;
constexpr base::Duration kNodeTokenTTL = base::kHour;

struct nodeTokenRequest {
  std::string Device{};
  void ReadJSON(const base::json::Reader& r) { r.get("device", Device); }
};

}  // namespace

void Controller::nodeToken(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  nodeTokenRequest req;
  auto body = r.ReadBody(kNodeTokenBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) req = {};
  const std::string text = newJoinTokenText();
  const std::string hash = tokenHash(text);
  std::string owner;
  joinToken t;
  {
    std::lock_guard lock(mu);
    owner = canonicalLocked(tenant);
    auto acct = accounts.find(owner);
    const Account* a = acct == accounts.end() ? nullptr : acct->second.get();
    bool known = a != nullptr;
    for (auto it = apiKeys.begin(); !known && it != apiKeys.end(); ++it) known = it->second.Tenant == owner;
    if (!known) return base::http::WriteError(w, "no such account", 404);
    if (MinDeposit > 0 && (a == nullptr || a->Deposit.Total() < MinDeposit || !a->Deposit.Unlock.IsZero())) {
      return base::http::WriteError(
          w,
          fmt::format("lock a deposit of at least {:.4g} credits first (POST /v1/deposit); it is returned when you "
                      "withdraw it, after the hold",
                      MinDeposit),
          403);
    }
    t.Role = "node";
    t.Expires = Now() + kNodeTokenTTL;
    t.Note = "contributed by " + owner;
    t.Issuer = "self-service";
    t.Trust = "volunteer";
    t.Owner = owner;
    // Only a device of this very account: a node must not land under another's device.
    if (auto k = apiKeys.find(req.Device);
        !req.Device.empty() && k != apiKeys.end() && !k->second.Device.empty() &&
        canonicalLocked(k->second.Tenant) == owner) {
      t.Device = k->second.ID;
    }
    tokens[hash] = t;
    pruneTokensLocked();
    if (auto saved = saveLocked(); !saved) {
      // Nobody ever learns this token's text, so it need not wait for its expiry.
      tokens.erase(hash);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist token", 500);
    }
  }
  base::log::Info("node token issued to an account", {{"tenant", owner}});
  writeJSONResp(w, TokenResponse{text, t.Expires}.ToJSON());
}

}  // namespace garnock
