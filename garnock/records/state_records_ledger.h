// The credit ledger's records that the controller keeps in its state file (and a few that
// its settings and side files hold): accounts with their journal entries, held and released
// node earnings, per-node days, model hours, recovery codes, requests awaiting the receipt
// ledger, standby days, payouts, organisation spans and API-share notes.
//
// Each record writes itself in declaration order; keys marked "omitted" are left out when
// empty (0, false, an empty text or list, the zero time) and the others always written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

// One movement or event of an account.
struct AccountEntry {
  base::Time At{};        // "at"
  std::string Kind{};     // "kind"
  double Credits = 0;     // "credits": signed; always written
  std::string Model{};    // "model", omitted
  std::string Request{};  // "request", omitted
  std::string Note{};     // "note", omitted
  std::string By{};       // "by", omitted
  std::string Key{};      // "key", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const AccountEntry&, const AccountEntry&) = default;
};

// A locked deposit, by the bucket each part came from; every key omitted.
struct Deposit {
  double Gift = 0;       // "gift"
  double Purchased = 0;  // "purchased"
  double Earned = 0;     // "earned"
  base::Time Unlock{};   // "unlock": when an asked-for withdrawal is due

  bool empty() const { return Gift == 0 && Purchased == 0 && Earned == 0 && Unlock.IsZero(); }
  double Total() const;
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Deposit&, const Deposit&) = default;
};

// The held earnings of one node (or "api-share") on one UTC day.
struct Earning {
  std::string Node{};          // "node"
  std::string Day{};           // "day": YYYY-MM-DD
  double Credits = 0;          // "credits"
  int64_t Requests = 0;        // "requests"
  base::Time Release{};        // "release"
  bool Frozen = false;         // "frozen", omitted
  double Verified = 0;         // "verified", omitted
  int64_t VerifiedRequests = 0;  // "verified_requests", omitted
  double Disputed = 0;         // "disputed", omitted
  int64_t DisputedRequests = 0;  // "disputed_requests", omitted
  double SpendOnly = 0;        // "spend_only", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Earning&, const Earning&) = default;
};

// Credits rounded to millionths, half away from zero.
double round6(double credits);
// The same to `places` decimals (0 to 9): 0.35 rounds to 0.4 at one place.
double roundPlaces(double value, int places);

// A tenant's credit account. It is shared by pointer between the controller's map and its
// users and changed in place under the controller mutex.
//
// Spending takes gift credits first, then purchased, then earned, and books the rest as
// debt; crediting pays debt first. Only these operations change the buckets.
struct Account {
  std::string Tenant{};   // "tenant"
  double Gift = 0;        // "gift"
  double Purchased = 0;   // "purchased"
  double Earned = 0;      // "earned"
  double Owed = 0;        // "owed", omitted
  double Spent = 0;       // "spent"
  std::vector<AccountEntry> Log{};  // "log", omitted: the newest 200 entries, oldest first
  std::vector<Earning> Pending{};   // "pending_earnings", omitted
  garnock::Deposit Deposit{};       // "deposit", omitted while all its fields are zero
  std::string KYC{};                // "kyc", omitted
  double PayoutHold = 0;            // "payout_hold", omitted
  double PaidOut = 0;               // "paid_out", omitted
  std::string ClaimedBy{};          // "claimed_by", omitted
  int64_t TrialsAbsorbed = 0;       // "trials_absorbed", omitted
  std::string MergedInto{};         // "merged_into", omitted
  int64_t UID = 0;                  // "uid", omitted
  std::string Email{};              // "email", omitted
  // Receives every new entry for the account journal; never serialised.
  std::function<void(const AccountEntry&)> sink{};
  // Receives each entry that falls out of Log while a charge that may be undone watches
  // the account; never serialised.
  std::function<void(AccountEntry&&)> trimmed{};

  // Gives the entry to the sink, then keeps it in Log (the newest 200 stay).
  void log(AccountEntry e);
  // Adds credits from "gift" or "purchase", paying debt first; not rounded.
  void credit(const std::string& source, double amount);
  // Takes a cost from the buckets; what they cannot cover becomes debt.
  void spend(double cost);
  // The part of a cost that gift credits or debt would carry, read before spend.
  double spendOnlyCost(double cost) const;
  // gift + purchased + earned - owed.
  double Balance() const;
  // The earned credits not needed to cover debt.
  double Payable() const;
  // The held earnings in all.
  double PendingTotal() const;
  // The part of the held earnings that signed receipts have confirmed.
  double PendingVerifiedTotal() const;
  // Moves `amount` into the deposit: gift credits first, then purchased, then earned,
  // each part kept under the bucket it came from. The caller checks that it is there.
  void lock(double amount);
  // Returns the whole deposit to the buckets it came from; the amount returned.
  double unlockAll();

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// One account journal line.
struct journalLine {
  std::string Tenant{};  // "tenant"
  AccountEntry Entry{};  // "entry"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// What one node earned on one UTC day, whatever became of it.
struct NodeDay {
  std::string Day{};     // "day"
  double Credits = 0;    // "credits"
  int64_t Requests = 0;  // "requests"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const NodeDay&, const NodeDay&) = default;
};

// Running totals of one node's released earnings.
struct NodeEarnings {
  int64_t Requests = 0;            // "requests"
  double Credits = 0;              // "credits"
  double Forfeit = 0;              // "forfeit", omitted
  double Unverified = 0;           // "unverified", omitted
  int64_t UnverifiedRequests = 0;  // "unverified_requests", omitted
  double Disputed = 0;             // "disputed", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const NodeEarnings&, const NodeEarnings&) = default;
};

// One model's statistics in one clock hour.
struct hourStat {
  int64_t Hour = 0;      // "h": Unix seconds / 3600
  int64_t Requests = 0;  // "r"
  int64_t InTok = 0;     // "i", omitted
  int64_t OutTok = 0;    // "o", omitted
  double Credits = 0;    // "c", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const hourStat&, const hourStat&) = default;
};

// An account's recovery code, kept as its hash only.
struct recoveryRecord {
  std::string Hash{};    // "hash"
  base::Time Created{};  // "created"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const recoveryRecord&, const recoveryRecord&) = default;
};

// A charged request waiting for its receipt-ledger record.
struct earnRec {
  std::string Node{};   // "node"
  std::string Day{};    // "day"
  double Credits = 0;   // "credits"
  int64_t In = 0;       // "in"
  int64_t Out = 0;      // "out"
  base::Time At{};      // "at"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const earnRec&, const earnRec&) = default;
};

// A ledger record or dispute read before its charge.
struct ledgerSeen {
  std::string Node{};    // "node"
  int64_t In = 0;        // "in"
  int64_t Out = 0;       // "out"
  bool Dispute = false;  // "dispute", omitted
  base::Time At{};       // "at"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const ledgerSeen&, const ledgerSeen&) = default;
};

// One account's standby pay of one UTC day.
struct StandbyDay {
  std::string Day{};     // "day"
  double GPUHours = 0;   // "gpu_hours"
  double Credited = 0;   // "credited"
  double Unflushed = 0;  // "unflushed", omitted
  base::Time Flushed{};  // "flushed", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const StandbyDay&, const StandbyDay&) = default;
};

// One payout request.
struct Payout {
  std::string ID{};           // "id": "po-" and 12 hex digits
  std::string Tenant{};       // "tenant"
  double Credits = 0;         // "credits"
  double Fee = 0;             // "fee", omitted
  double NetUSD = 0;          // "net_usd", omitted
  std::string Channel{};      // "channel"
  std::string Destination{};  // "destination"
  std::string Status{};       // "status"
  base::Time Requested{};     // "requested"
  base::Time Eligible{};      // "eligible"
  base::Time Decided{};       // "decided", omitted
  base::Time Paid{};          // "paid", omitted
  std::string By{};           // "by", omitted
  std::string Ref{};          // "ref", omitted
  std::string Note{};         // "note", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Payout&, const Payout&) = default;
};

// One membership of an account in an organisation.
struct OrgSpan {
  std::string Account{};           // "account"
  std::string Org{};               // "org"
  base::Time From{};               // "from"
  std::optional<base::Time> To{};  // "to", omitted while the span is open
  std::string Note{};              // "note", omitted
  std::string By{};                // "by", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const OrgSpan&, const OrgSpan&) = default;
};

// The spend-only note of one charged API-share request.
struct apiPaidNote {
  double SpendOnly = 0;  // "spend_only", omitted
  base::Time At{};       // "at"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const apiPaidNote&, const apiPaidNote&) = default;
};

// The price of one model; every key omitted.
struct ModelPrice {
  double InPerM = 0;          // "in_per_m"
  double OutPerM = 0;         // "out_per_m"
  double PerImage = 0;        // "per_image"
  double PerVideoSecond = 0;  // "per_video_second"
  double PerAudioSecond = 0;  // "per_audio_second"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

struct Usage;

// The price list of the -prices file; its presence turns billing on.
struct Prices {
  double CreditUSD = 0;                        // "credit_usd"
  ModelPrice Default{};                        // "default"
  std::map<std::string, ModelPrice> Models{};  // "models", omitted

  // The model's own price, else the default.
  const ModelPrice& of(const std::string& model) const;
  // The cost of one served request under its model's price, the fixed part included and
  // all of it times the data class's multiplier.
  double Cost(const Usage& u, double multiplier) const;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Prices&, const Prices&) = default;
};

// The payout settings.
struct PayoutPolicy {
  std::vector<std::string> Channels{};
  double Min = 0;              // 0 means 1
  base::Duration Cooldown{};   // 0 means 24 hours
  double DailyCap = 0;         // 0: no cap
  double Fee = 0;              // 0 to 0.5
  bool NoKYC = false;
};

// A way of paying; the system registers none of its own (payouts are paid by hand).
class PayoutChannel;

}  // namespace garnock
