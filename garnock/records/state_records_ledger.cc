/*
 * Converts the ledger records to and from JSON by explicit key lists, one writer and one reader
 * per record. Accounts nest their log entries, held earnings and deposit, journal lines nest an
 * account entry, and price lists nest model prices, so a key changed in an inner record changes
 * the format of each record that holds it. The writers emit keys in call order and skip some empty
 * values; the readers must name the same keys. Reading is plain field loading: no balance is
 * recomputed, no amount rounded and no cross-field rule checked here.
 */
#include "garnock/records/state_records_ledger.h"

#include "base/json_write.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

ordered_json AccountEntry::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "at", At);
  Put(o, "kind", Kind);
  // Written even at 0, so an entry that records an event without moving credits still shows its
  // amount.
  Put(o, "credits", Credits);
  PutUnlessEmpty(o, "model", Model);
  PutUnlessEmpty(o, "request", Request);
  PutUnlessEmpty(o, "note", Note);
  PutUnlessEmpty(o, "by", By);
  PutUnlessEmpty(o, "key", Key);
  return o;
}

void AccountEntry::ReadJSON(const base::json::Reader& r) {
  r.get("at", At);
  r.get("kind", Kind);
  r.get("credits", Credits);
  r.get("model", Model);
  r.get("request", Request);
  r.get("note", Note);
  r.get("by", By);
  r.get("key", Key);
}

// The fields written here are the same four that Deposit::empty() tests. A new field belongs in
// all three places, empty(), ToJSON and ReadJSON; otherwise a deposit holding only that field
// would count as empty.
ordered_json Deposit::ToJSON() const {
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "gift", Gift);
  PutUnlessEmpty(o, "purchased", Purchased);
  PutUnlessEmpty(o, "earned", Earned);
  // A pending withdrawal time alone makes the deposit non-empty, even with all three amounts at 0.
  PutUnlessEmpty(o, "unlock", Unlock);
  return o;
}

void Deposit::ReadJSON(const base::json::Reader& r) {
  r.get("gift", Gift);
  r.get("purchased", Purchased);
  r.get("earned", Earned);
  r.get("unlock", Unlock);
}

ordered_json Earning::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "node", Node);
  Put(o, "day", Day);
  Put(o, "credits", Credits);
  Put(o, "requests", Requests);
  Put(o, "release", Release);
  // From here on keys appear only when set. Earnings of 2.5 credits over 3 requests, with nothing
  // frozen, verified, disputed or spend-only, give just node, day, credits, requests and release.
  PutUnlessEmpty(o, "frozen", Frozen);
  PutUnlessEmpty(o, "verified", Verified);
  PutUnlessEmpty(o, "verified_requests", VerifiedRequests);
  PutUnlessEmpty(o, "disputed", Disputed);
  PutUnlessEmpty(o, "disputed_requests", DisputedRequests);
  PutUnlessEmpty(o, "spend_only", SpendOnly);
  return o;
}

void Earning::ReadJSON(const base::json::Reader& r) {
  r.get("node", Node);
  r.get("day", Day);
  r.get("credits", Credits);
  r.get("requests", Requests);
  r.get("release", Release);
  r.get("frozen", Frozen);
  r.get("verified", Verified);
  r.get("verified_requests", VerifiedRequests);
  r.get("disputed", Disputed);
  r.get("disputed_requests", DisputedRequests);
  r.get("spend_only", SpendOnly);
}

// Writes the stored parts of the account, not the figures derived from them: Balance, Payable and
// the pending totals have no key. The sink and trimmed callbacks are not written either.
ordered_json Account::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "tenant", Tenant);
  Put(o, "gift", Gift);
  Put(o, "purchased", Purchased);
  Put(o, "earned", Earned);
  // Debt is a positive amount under its own key, not a negative bucket. With all buckets at 0 and
  // Owed at 1.5, the balance works out as -1.5; without debt the key is absent.
  PutUnlessEmpty(o, "owed", Owed);
  Put(o, "spent", Spent);
  // The array keeps the order of Log, oldest entry first.
  PutUnlessEmpty(o, "log", Log);
  // The key is longer than the field name; ReadJSON has to use the same "pending_earnings".
  PutUnlessEmpty(o, "pending_earnings", Pending);
  // Inside Account the name Deposit means the member, which hides the type; the header therefore
  // declares it as garnock::Deposit.
  PutUnlessEmpty(o, "deposit", Deposit);
  PutUnlessEmpty(o, "kyc", KYC);
  PutUnlessEmpty(o, "payout_hold", PayoutHold);
  PutUnlessEmpty(o, "paid_out", PaidOut);
  PutUnlessEmpty(o, "claimed_by", ClaimedBy);
  PutUnlessEmpty(o, "trials_absorbed", TrialsAbsorbed);
  PutUnlessEmpty(o, "merged_into", MergedInto);
  PutUnlessEmpty(o, "uid", UID);
  PutUnlessEmpty(o, "email", Email);
  return o;
}

// Sets the buckets directly and not through credit, spend or log, so loading pays no debt, adds no
// log entry and calls no sink. The two callbacks are left untouched, so code that needs them must
// attach them to a loaded account itself.
void Account::ReadJSON(const base::json::Reader& r) {
  r.get("tenant", Tenant);
  r.get("gift", Gift);
  r.get("purchased", Purchased);
  r.get("earned", Earned);
  r.get("owed", Owed);
  r.get("spent", Spent);
  r.get("log", Log);
  r.get("pending_earnings", Pending);
  r.get("deposit", Deposit);
  r.get("kyc", KYC);
  r.get("payout_hold", PayoutHold);
  r.get("paid_out", PaidOut);
  r.get("claimed_by", ClaimedBy);
  r.get("trials_absorbed", TrialsAbsorbed);
  r.get("merged_into", MergedInto);
  r.get("uid", UID);
  r.get("email", Email);
}

ordered_json journalLine::ToJSON() const {
  ordered_json o = ordered_json::object();
  // AccountEntry does not say whose it is, so each journal line carries the tenant beside it.
  Put(o, "tenant", Tenant);
  Put(o, "entry", Entry);
  return o;
}

void journalLine::ReadJSON(const base::json::Reader& r) {
  r.get("tenant", Tenant);
  r.get("entry", Entry);
}

ordered_json NodeDay::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "credits", Credits);
  Put(o, "requests", Requests);
  return o;
}

void NodeDay::ReadJSON(const base::json::Reader& r) {
  r.get("day", Day);
  r.get("credits", Credits);
  r.get("requests", Requests);
}

// Requests come before credits here, the reverse of NodeDay, which matters to anything that
// compares the output as text.
ordered_json NodeEarnings::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "requests", Requests);
  Put(o, "credits", Credits);
  PutUnlessEmpty(o, "forfeit", Forfeit);
  PutUnlessEmpty(o, "unverified", Unverified);
  PutUnlessEmpty(o, "unverified_requests", UnverifiedRequests);
  PutUnlessEmpty(o, "disputed", Disputed);
  return o;
}

void NodeEarnings::ReadJSON(const base::json::Reader& r) {
  r.get("requests", Requests);
  r.get("credits", Credits);
  r.get("forfeit", Forfeit);
  r.get("unverified", Unverified);
  r.get("unverified_requests", UnverifiedRequests);
  r.get("disputed", Disputed);
}

ordered_json hourStat::ToJSON() const {
  ordered_json o = ordered_json::object();
  // Hours are Unix seconds / 3600, so 1700000000 falls in hour 472222. Five requests in that hour
  // with no tokens or credits come out as {"h":472222,"r":5}.
  Put(o, "h", Hour);
  Put(o, "r", Requests);
  PutUnlessEmpty(o, "i", InTok);
  PutUnlessEmpty(o, "o", OutTok);
  PutUnlessEmpty(o, "c", Credits);
  return o;
}

void hourStat::ReadJSON(const base::json::Reader& r) {
  r.get("h", Hour);
  r.get("r", Requests);
  r.get("i", InTok);
  r.get("o", OutTok);
  r.get("c", Credits);
}

ordered_json recoveryRecord::ToJSON() const {
  ordered_json o = ordered_json::object();
  // Only the hash is held, so the recovery code itself cannot be written out from this record.
  Put(o, "hash", Hash);
  Put(o, "created", Created);
  return o;
}

void recoveryRecord::ReadJSON(const base::json::Reader& r) {
  r.get("hash", Hash);
  r.get("created", Created);
}

ordered_json earnRec::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "node", Node);
  Put(o, "day", Day);
  Put(o, "credits", Credits);
  // Both token counts are written even at 0, unlike the "i" and "o" keys of hourStat.
  Put(o, "in", In);
  Put(o, "out", Out);
  Put(o, "at", At);
  return o;
}

void earnRec::ReadJSON(const base::json::Reader& r) {
  r.get("node", Node);
  r.get("day", Day);
  r.get("credits", Credits);
  r.get("in", In);
  r.get("out", Out);
  r.get("at", At);
}

// Shares the node, in, out and at keys with earnRec but has no day or credits, since it is read
// before the charge that would supply them.
ordered_json ledgerSeen::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "node", Node);
  Put(o, "in", In);
  Put(o, "out", Out);
  // Present only when true; its absence marks an ordinary ledger record.
  PutUnlessEmpty(o, "dispute", Dispute);
  Put(o, "at", At);
  return o;
}

void ledgerSeen::ReadJSON(const base::json::Reader& r) {
  r.get("node", Node);
  r.get("in", In);
  r.get("out", Out);
  r.get("dispute", Dispute);
  r.get("at", At);
}

ordered_json StandbyDay::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "gpu_hours", GPUHours);
  Put(o, "credited", Credited);
  // Despite the similar names, "unflushed" is a number and "flushed" is a time.
  PutUnlessEmpty(o, "unflushed", Unflushed);
  PutUnlessEmpty(o, "flushed", Flushed);
  return o;
}

void StandbyDay::ReadJSON(const base::json::Reader& r) {
  r.get("day", Day);
  r.get("gpu_hours", GPUHours);
  r.get("credited", Credited);
  r.get("unflushed", Unflushed);
  r.get("flushed", Flushed);
}

ordered_json Payout::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  Put(o, "tenant", Tenant);
  Put(o, "credits", Credits);
  PutUnlessEmpty(o, "fee", Fee);
  PutUnlessEmpty(o, "net_usd", NetUSD);
  Put(o, "channel", Channel);
  Put(o, "destination", Destination);
  Put(o, "status", Status);
  Put(o, "requested", Requested);
  Put(o, "eligible", Eligible);
  // A request nobody has decided or paid has neither time, while "requested" and "eligible" are
  // written whatever their value.
  PutUnlessEmpty(o, "decided", Decided);
  PutUnlessEmpty(o, "paid", Paid);
  PutUnlessEmpty(o, "by", By);
  PutUnlessEmpty(o, "ref", Ref);
  PutUnlessEmpty(o, "note", Note);
  return o;
}

void Payout::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("tenant", Tenant);
  r.get("credits", Credits);
  r.get("fee", Fee);
  r.get("net_usd", NetUSD);
  r.get("channel", Channel);
  r.get("destination", Destination);
  r.get("status", Status);
  r.get("requested", Requested);
  r.get("eligible", Eligible);
  r.get("decided", Decided);
  r.get("paid", Paid);
  r.get("by", By);
  r.get("ref", Ref);
  r.get("note", Note);
}

ordered_json OrgSpan::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "account", Account);
  Put(o, "org", Org);
  Put(o, "from", From);
  // Absent while the membership is still open. To is an optional, so an open span is told apart by
  // having no value, not by a zero time.
  PutUnlessEmpty(o, "to", To);
  PutUnlessEmpty(o, "note", Note);
  PutUnlessEmpty(o, "by", By);
  return o;
}

void OrgSpan::ReadJSON(const base::json::Reader& r) {
  r.get("account", Account);
  r.get("org", Org);
  r.get("from", From);
  r.get("to", To);
  r.get("note", Note);
  r.get("by", By);
}

ordered_json apiPaidNote::ToJSON() const {
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "spend_only", SpendOnly);
  Put(o, "at", At);
  return o;
}

void apiPaidNote::ReadJSON(const base::json::Reader& r) {
  r.get("spend_only", SpendOnly);
  r.get("at", At);
}

ordered_json ModelPrice::ToJSON() const {
  // A price of 0 is left out, so the JSON does not tell a free unit from one that was never
  // priced; a model with all five at 0 becomes {}.
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "in_per_m", InPerM);
  PutUnlessEmpty(o, "out_per_m", OutPerM);
  PutUnlessEmpty(o, "per_image", PerImage);
  PutUnlessEmpty(o, "per_video_second", PerVideoSecond);
  PutUnlessEmpty(o, "per_audio_second", PerAudioSecond);
  return o;
}

void ModelPrice::ReadJSON(const base::json::Reader& r) {
  r.get("in_per_m", InPerM);
  r.get("out_per_m", OutPerM);
  r.get("per_image", PerImage);
  r.get("per_video_second", PerVideoSecond);
  r.get("per_audio_second", PerAudioSecond);
}

ordered_json Prices::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "credit_usd", CreditUSD);
  // Written even when all its prices are 0, because of() falls back to it for a model without a
  // price of its own.
  Put(o, "default", Default);
  // Models is a std::map, so its entries are visited in name order, whatever order they were added
  // in.
  PutUnlessEmpty(o, "models", Models);
  return o;
}

void Prices::ReadJSON(const base::json::Reader& r) {
  r.get("credit_usd", CreditUSD);
  r.get("default", Default);
  r.get("models", Models);
}

}  // namespace garnock
