// Organisation spans: who belonged to which organisation when, as the charges and the
// reconciliation attribute their records.
#include "garnock/ledger/orgs.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/usage_daily.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kOrgBodyLimit = 65536;
constexpr size_t kMaxOrgNote = 200;

// A missing field stays empty: an empty account is refused, while an empty org asks to end the
// membership.
struct orgAssignment {
  std::string Account{}, Org{}, Note{};

  void ReadJSON(const base::json::Reader& r) {
    r.get("account", Account);
    r.get("org", Org);
    r.get("note", Note);
  }
};

// "^[a-z0-9][a-z0-9._-]{0,63}$"
bool validOrgName(std::string_view org) {
  // The empty check must come first, since org[0] is read below. assignOrg lets an empty name past
  // without calling this.
  if (org.empty() || org.size() > 64) return false;
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (!alnum(org[0])) return false;
  return std::all_of(org.begin() + 1, org.end(),
                     [&](char ch) { return alnum(ch) || ch == '.' || ch == '_' || ch == '-'; });
}

// The start belongs to the span and the end does not, so where two spans meet only the newer one
// covers that instant. An unset end means still open.
bool covers(const OrgSpan& s, base::Time t) { return s.From <= t && (!s.To || t < *s.To); }

}  // namespace

// The caller holds `mu`. Names are compared exactly, without following merges, so pass the
// canonical account.
std::string Controller::orgOfLocked(const std::string& account, base::Time t) const {
  if (account.empty()) return "";
  // New spans are appended, so going backwards meets the latest membership first.
  for (auto it = orgSpans.rbegin(); it != orgSpans.rend(); ++it) {
    if (it->Account == account && covers(*it, t)) return it->Org;
  }
  return "";
}

// Node and Tenant of the line must be set before the call; the three fields filled here are
// derived from them as of `t`.
void Controller::orgsOfUsageLocked(DailyLine& line, base::Time t) const {
  std::string owner;
  if (auto o = owners.find(line.Node); !line.Node.empty() && o != owners.end()) owner = o->second;
  line.NodeOrg = orgOfLocked(owner, t);
  line.TenantOrg = orgOfLocked(line.Tenant, t);
  // The emptiness checks matter: without them an unowned node and a missing tenant, or two
  // accounts without an organisation, would compare equal and pass for self use.
  line.SelfUse = (!owner.empty() && owner == line.Tenant) || (!line.NodeOrg.empty() && line.NodeOrg == line.TenantOrg);
}

void Controller::listOrgs(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    answer = encodeJSONResp(base::json::ToValue(orgSpans));
  }
  writeEncodedJSON(w, answer);
}

void Controller::assignOrg(base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(kOrgBodyLimit);
  orgAssignment req;
  if (!body || !base::json::Decode(*body, req) || !validAccountName(req.Account)) {
    return base::http::WriteError(w, "account required", 400);
  }
  // Trimming and lower-casing come before the name check, so " Uni " is accepted as "uni".
  std::string org(base::TrimSpace(req.Org));
  std::transform(org.begin(), org.end(), org.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (!org.empty() && !validOrgName(org)) {
    return base::http::WriteError(w, "org: lower-case letters, digits, . _ -, at most 64", 400);
  }
  if (req.Note.size() > kMaxOrgNote) return base::http::WriteError(w, "note too long", 400);
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  bool saved = true;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    // Spans are stored under the account that merges lead to, so an old name changes the
    // membership of its successor.
    const std::string account = canonicalLocked(req.Account);
    out["account"] = account;
    // Also catches an empty org for an account that has none. Nothing is saved then, and a note
    // sent along is dropped.
    if (const std::string current = orgOfLocked(account, now); current == org) {
      out["org"] = current;
      out["changed"] = false;
    } else {
      // An account has one open span at most: the old one ends where the new one starts.
      for (OrgSpan& s : orgSpans) {
        // The same `now` closes the old span and opens the new one, which leaves neither gap nor
        // overlap.
        if (s.Account == account && !s.To) s.To = now;
      }
      if (!org.empty()) orgSpans.push_back({.Account = account, .Org = org, .From = now, .Note = req.Note, .By = by});
      if (auto ok = saveLocked(); !ok) {
        base::log::Error("saving controller state failed", {{"err", ok.error()}});
        saved = false;
      }
      out["org"] = org;
      out["changed"] = true;
      out["from"] = now;
    }
  }
  if (!saved) return base::http::WriteError(w, "state not saved", 500);
  writeJSONResp(w, out);
}

}  // namespace garnock
