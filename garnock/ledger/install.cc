// The first key of an installed client: the machine proves its owner's e-mail address
// with an e-mail code and either joins the account that already uses the address or gets
// a new account "u<number>" with a start gift and a recovery code. An install is bound to
// its account for good; changing its key goes through the e-mail code rotation.
#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/access/apikeys.h"
#include "garnock/access/devices.h"
#include "garnock/access/email.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kInstallBodyLimit = 1024;
constexpr int64_t kInstallRPM = 30;
constexpr double kInstallGift = 1000;
constexpr size_t kMaxMachines = 200;

struct InstallRequest {
  std::string Device{};
  std::string Email{};
  std::string Code{};
  std::string Name{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("device", Device);
    r.get("email", Email);
    r.get("code", Code);
    r.get("name", Name);
  }
};

size_t activeMachines(const std::vector<APIKey>& keys) {
  size_t n = 0;
  for (const APIKey& k : keys) n += !k.Device.empty() && !k.Disabled ? 1 : 0;
  return n;
}

}  // namespace

void Controller::installKey(base::http::ResponseWriter& w, base::http::Request& r) {
  InstallRequest req;
  auto body = r.ReadBody(kInstallBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req) || !validDeviceID(req.Device)) {
    return base::http::WriteError(w, "need a device id of 32-64 lowercase hex digits", 400);
  }
  const std::string email = normalizeEmail(req.Email);
  if (email.empty()) return base::http::WriteError(w, "need a valid e-mail address", 400);
  auto peer = pki::PeerFromState(r.tls());
  const std::string via = peer ? peer->ID : "";
  const std::string install = deviceBinding(req.Device);
  const std::string name = cleanDeviceName(req.Name);
  SignupResponse out;
  bool joined = false;
  {
    std::lock_guard lock(mu);
    if (installs.count(install)) {
      return base::http::WriteError(w, "this install already has its key; change it with the e-mail code", 409);
    }
    // Kept before the check: an install that cannot be saved gives the code back, so the
    // same code works on the retry. A refusal keeps what the check did.
    undoLog undo;
    undo.keep(emailCodes, email);
    if (auto ok = checkEmailCodeLocked(email, req.Code); !ok) {
      return base::http::WriteError(w, ok.error().message(), 403);
    }
    const int64_t uidBefore = nextUID;
    std::vector<journalLine> lines;
    std::string tenant, code;
    double credits = 0;
    std::pair<std::string, APIKey> made;
    if (auto known = emails.find(email); known != emails.end()) {
      joined = true;
      tenant = canonicalLocked(known->second);
      if (activeMachines(tenantKeysLocked(tenant)) >= kMaxMachines) {
        return base::http::WriteError(w, "this account already has the most machines it can have; remove one first",
                                      409);
      }
      made = newAPIKeyLocked(tenant, "public", kInstallRPM, "client on " + name);
    } else {
      // User numbers only grow: a number whose name is taken is skipped for good.
      if (nextUID < 1) nextUID = 1;
      int64_t uid;
      do {
        uid = nextUID++;
        tenant = "u" + std::to_string(uid);
      } while (tenantExistsLocked(tenant));
      made = newAPIKeyLocked(tenant, "public", kInstallRPM, "first key of an installed client");
      undo.keep(recovery, tenant);
      code = newRecoveryLocked(tenant);
      undo.keepAccount(accounts, tenant);
      jheld = &lines;
      Account& a = accountLocked(tenant);
      a.UID = uid;
      a.Email = email;
      a.credit("gift", kInstallGift);
      a.log({.At = Now(), .Kind = "gift", .Credits = kInstallGift, .Note = "registration by e-mail", .By = via});
      jheld = nullptr;
      credits = kInstallGift;
      undo.keep(emails, email);
      emails[email] = tenant;
    }
    auto& [text, key] = made;
    APIKey& stored = apiKeys[key.ID];
    stored.Device = install;
    stored.Name = name;
    undo.keep(installs, install);
    installs[install] = tenant;
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      apiKeys.erase(key.ID);
      nextUID = uidBefore;
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    undo.commit();
    for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
    out = SignupResponse{.Tenant = tenant, .KeyID = key.ID, .Key = text, .Credits = credits, .Hash = key.Hash,
                         .Class = key.Class, .RPM = key.RPM, .RecoveryCode = code};
  }
  if (joined) {
    base::log::Info("machine joined an account by e-mail", {{"tenant", out.Tenant}, {"key", out.KeyID}, {"via", via}});
  } else {
    base::log::Info("account made by install",
                    {{"tenant", out.Tenant}, {"key", out.KeyID}, {"via", via}, {"gift", kInstallGift}});
  }
  writeJSONResp(w, out.ToJSON());
}

}  // namespace garnock
