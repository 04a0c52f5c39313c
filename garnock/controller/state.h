// The controller's state document: one JSON object that mirrors the saved records of the
// Controller under fixed keys, written by saveLocked (indented by one space, map keys in
// byte order) and read back by LoadState. "nodes", "keys" and "assigned" are always
// written; every other key is left out while its map or list is empty or its number 0.
//
// The document also reads the "charged" map of older files (request ID to charge time);
// it is written again only for entries not yet safe in the charged-request spool.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"
#include "garnock/records/records.h"
#include "garnock/records/state_records_access.h"
#include "garnock/records/state_records_ledger.h"
#include "garnock/records/state_records_trust.h"

namespace garnock {

struct controllerState {
  template <typename T>
  using byID = std::map<std::string, T>;

  byID<Descriptor> nodes{};                     // "nodes"
  byID<std::string> keys{};                     // "keys": 32-byte public keys, base64
  byID<Assignment> assigned{};                  // "assigned"
  byID<base::Time> revoked{};                   // "revoked"
  byID<joinToken> tokens{};                     // "tokens"
  byID<enrollment> enrolled{};                  // "enrolled"
  byID<std::string> trust{};                    // "trust"
  byID<APIKey> apiKeys{};                       // "api_keys"
  byID<quarantine> quarantined{};               // "quarantined"
  byID<int64_t> clean{};                        // "clean"
  byID<Account> accounts{};                     // "accounts", each without its "log"
  byID<base::Time> charged{};                   // "charged"
  byID<invite> invites{};                       // "invites"
  byID<std::string> owners{};                   // "owners"
  byID<NodeEarnings> nodeEarn{};                // "node_earnings"
  byID<std::string> nodeDevice{};               // "node_device"
  byID<std::vector<NodeDay>> nodeDays{};        // "node_days"
  byID<std::vector<hourStat>> modelHours{};     // "model_hours"
  byID<double> keySpent{};                      // "key_spent"
  byID<base::Time> keyLastUsed{};               // "key_last_used"
  byID<recoveryRecord> recovery{};              // "recovery"
  byID<std::string> installs{};                 // "installs"
  int64_t nextUID = 0;                          // "next_uid"
  byID<std::string> emails{};                   // "emails"
  byID<emailCode> emailCodes{};                 // "email_codes"
  byID<Payout> payouts{};                       // "payouts"
  byID<TenantLimits> limits{};                  // "limits"
  byID<dayTokens> tokDay{};                     // "tokens_day"
  byID<earnRec> earnReq{};                      // "earn_requests"
  byID<ledgerSeen> ahead{};                     // "ledger_ahead"
  uint64_t ledgerNext = 0;                      // "ledger_next"
  int64_t ledgerDNext = 0;                      // "ledger_dnext"
  byID<AttestRecord> attestRefs{};              // "attest_refs"
  byID<base::Time> apiEarnRefs{};               // "api_earn_refs"
  byID<apiPaidNote> apiPaid{};                  // "api_paid"
  byID<StandbyDay> standby{};                   // "standby"
  byID<std::string> attestCur{};                // "attest_cur"
  byID<Measurement> measurements{};             // "measurements"
  byID<double> avail{};                         // "avail"
  std::vector<OrgSpan> orgSpans{};              // "org_spans"

  // The keys a read found present and not null.
  std::set<std::string> present{};
  bool has(const std::string& key) const { return present.count(key) != 0; }

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The state file's bytes of a document.
std::string EncodeState(const controllerState& doc);
// An account as the state file holds it: without its log, which the account journal holds.
Account accountForState(const Account& live);

}  // namespace garnock
