// Payouts: earned credits held while a request is open, approved after a cooldown, paid
// by an operator by hand, or returned to the account; and each account's KYC status.
//
// Every change keeps what it touches in an undo log: a change whose save failed is taken
// back and answered 500, so the caller's retry meets the state it started from. Journal
// entries and payout-log lines are written only once a save holds them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/payout_channel.h"
#include "garnock/ledger/payout_csv.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kPayoutBodyLimit = 4096;
constexpr double kMaxPayoutCredits = 1e12;
constexpr size_t kMaxDestination = 200;

struct payoutRequest {
  double Credits = 0;
  std::string Channel{};
  std::string Destination{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("credits", Credits);
    r.get("channel", Channel);
    r.get("destination", Destination);
  }
};

// Shared by all three decisions: approving and rejecting read the note, marking as paid reads only
// the reference.
struct decideRequest {
  std::string Note{};
  std::string Ref{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("note", Note);
    r.get("ref", Ref);
  }
};

struct setKYCRequest {
  std::string Status{};
  std::string Note{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("status", Status);
    r.get("note", Note);
  }
};

std::string peerID(base::http::Request& r) {
  auto peer = pki::PeerFromState(r.tls());
  return peer ? peer->ID : "";
}

// In these two states the credits sit in the account's PayoutHold. The other states, paid,
// rejected and cancelled, are final.
bool isOpen(const Payout& p) { return p.Status == "requested" || p.Status == "approved"; }

std::string wholeSeconds(base::Time t) { return t.Truncate(base::kSecond).RFC3339(); }

// A payout ID that no payout has yet: a taken one would overwrite another payout.
std::string newPayoutID(const std::map<std::string, Payout>& payouts) {
  std::string id;
  do {
    // Six random bytes give "po-" and 12 hex digits. The caller holds `mu`, so the ID is still
    // free when the payout is stored.
    id = "po-" + base::HexEncode(base::crypto::RandomBytes(6));
  } while (payouts.count(id));
  return id;
}

// An empty list gives []; listPayouts answers null instead and checks for that itself.
ordered_json listJSON(const std::vector<Payout>& list) {
  ordered_json out = ordered_json::array();
  for (const Payout& p : list) out.push_back(p.ToJSON());
  return out;
}

}  // namespace

base::Result<void> manualChannel::Validate(std::string_view destination) const {
  const std::string_view d = base::TrimSpace(destination);
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. The limit counts bytes after trimming.
  if (d.empty() || d.size() > kMaxDestination || d.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Error("destination: 1 to 200 characters, one line");
  }
  return {};
}

// Zero or a negative setting means the default of 1, so the minimum is above zero. Inside
// Controller, Payout names the settings member, which is why the record type is written
// ::garnock::Payout.
double Controller::payoutMin() const { return Payout.Min > 0 ? Payout.Min : 1; }

base::Duration Controller::payoutCooldown() const {
  return Payout.Cooldown > base::Duration() ? Payout.Cooldown : base::kHour * 24;
}

// A registered channel wins over a configured name. A manual channel holds nothing but its name,
// so making a new one for each call loses nothing. Null means the channel is not open.
std::shared_ptr<PayoutChannel> Controller::payoutChannelLocked(const std::string& name) const {
  if (auto it = payoutChannels.find(name); it != payoutChannels.end() && it->second) return it->second;
  if (std::find(Payout.Channels.begin(), Payout.Channels.end(), name) != Payout.Channels.end()) {
    return std::make_shared<manualChannel>(name);
  }
  return nullptr;
}

// Gives the first reason that blocks a payout, or an empty string when there is none. It is asked
// at the request, again at approval, and for the account's own listing.
std::string Controller::payoutBlockLocked(const Account& a) const {
  if (!Payout.NoKYC && a.KYC != "verified") {
    return "the account is not verified (status: " + (a.KYC.empty() ? std::string("none") : a.KYC) + ")";
  }
  if (a.Owed > 0) return fmt::format("the account owes {:.4f} credits", a.Owed);
  if (ownsQuarantinedLocked(a.Tenant)) return "a node of this account is under suspicion";
  return "";
}

::garnock::Payout* Controller::openPayoutLocked(const std::string& tenant) {
  // requestPayout refuses a second open request, so the first match is the one that counts. The
  // pointer leads into `payouts` and is good only while `mu` is held.
  for (auto& [id, p] : payouts) {
    if (p.Tenant == tenant && isOpen(p)) return &p;
  }
  return nullptr;
}

// Ends an open payout without payment, for both cancelling and rejecting. The caller must have put
// the account and the payout in its undo log first.
void Controller::returnPayoutLocked(::garnock::Payout& p, const std::string& status, const std::string& by,
                                    const std::string& note, base::Time now) {
  Account& a = accountLocked(p.Tenant);
  a.PayoutHold = round6(std::max(0.0, a.PayoutHold - p.Credits));
  // Returned credits settle a debt first. With 3 owed and 10 returned, 3 clear the debt and 7 go
  // back to Earned.
  const double repay = std::min(a.Owed, p.Credits);
  a.Owed -= repay;
  a.Earned += p.Credits - repay;
  p.Status = status;
  p.Decided = now;
  p.By = by;
  p.Note = note;
  a.log({.At = now, .Kind = "payout-return", .Credits = p.Credits, .Note = "payout " + p.ID + " " + status + ": " + note});
}

// Moves the credits from the hold to PaidOut. Earned is left alone because requestPayout already
// took them out of it. The status must not be "paid" yet, or the sums would move twice.
void Controller::finishPayoutLocked(::garnock::Payout& p, Account& a, const std::string& ref, base::Time now) {
  a.PayoutHold = round6(std::max(0.0, a.PayoutHold - p.Credits));
  a.PaidOut = round6(a.PaidOut + p.Credits);
  p.Status = "paid";
  p.Paid = now;
  p.Ref = ref;
  // Credits is 0 because the hold entry already took the amount off; a second figure would count
  // it twice. By is read from the payout, so it has to be set before this call.
  a.log({.At = now,
         .Kind = "payout",
         .Credits = 0,
         .Note = fmt::format("payout {} paid: {:.4f} credits via {}, ref {}", p.ID, p.Credits, p.Channel, ref),
         .By = p.By});
}

std::string Controller::payoutLogPath() const { return StatePath.empty() ? "" : StatePath + ".payouts.jsonl"; }

// Called only once the state is saved, so a failure here is reported in the program's log and does
// not fail the request.
void Controller::payoutLogLocked(const ::garnock::Payout& p) {
  const std::string path = payoutLogPath();
  if (path.empty()) return;
  // O_APPEND puts each write at the end of the file, so earlier lines are kept. A new file is
  // readable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::log::Error("payout log not writable", {{"err", std::strerror(errno)}});
    return;
  }
  ordered_json line = ordered_json::object();
  base::json::Put(line, "at", Now());
  // The time goes in first and the payout's fields follow, so every line starts with when it was
  // written.
  const ordered_json fields = p.ToJSON();
  for (const auto& [k, v] : fields.items()) line[k] = v;
  // The line and its newline go out in one write, and a short write counts as failed.
  const std::string text = line.dump() + "\n";
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
    base::log::Error("payout log write failed", {{"err", std::strerror(errno)}});
  }
  ::close(fd);
}

// Saves what a payout handler changed. On failure the change is undone and the caller
// answers 500; on success the held journal lines and the payout's log line go out.
bool Controller::savePayoutChangeLocked(undoLog& undo, std::vector<journalLine>& lines, const ::garnock::Payout* logged) {
  // The pointer leads to a vector on the handler's stack, so it is cleared on both paths before
  // the handler can return.
  jheld = nullptr;
  if (auto saved = saveLocked(); !saved) {
    // The held lines are dropped with the change: nothing was written for them yet.
    undo.undo();
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    return false;
  }
  undo.commit();
  for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
  // setKYC passes null, since it changes no payout.
  if (logged) payoutLogLocked(*logged);
  return true;
}

// Every refusal comes before the undo log is filled and `jheld` is set, so those paths can return
// with nothing to take back.
void Controller::requestPayout(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  payoutRequest req;
  auto body = r.ReadBody(kPayoutBodyLimit);
  if (refusedTooLarge(w, body)) return;
  // Written as !(x > 0) so that a NaN would be refused as well.
  if (!body || !base::json::Decode(*body, req) || !(req.Credits > 0) || req.Credits > kMaxPayoutCredits) {
    return base::http::WriteError(w, "need credits > 0, a channel and a destination", 400);
  }
  // A tiny amount may round to 0 here; the minimum below, which is above zero, then refuses it.
  const double credits = round6(req.Credits);
  const std::string destination(base::TrimSpace(req.Destination));
  std::string answer;
  ::garnock::Payout made;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(tenant);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    Account& a = *it->second;
    auto ch = payoutChannelLocked(req.Channel);
    if (!ch) return base::http::WriteError(w, fmt::format("no such channel; open: {}", fmt::join(Payout.Channels, ", ")), 400);
    if (auto ok = ch->Validate(destination); !ok) return base::http::WriteError(w, ok.error().message(), 400);
    if (std::string why = payoutBlockLocked(a); !why.empty()) {
      return base::http::WriteError(w, "not payable: " + why, 403);
    }
    // One open request at a time keeps the hold equal to a single payout's credits.
    if (openPayoutLocked(tenant)) return base::http::WriteError(w, "an earlier request is still open", 409);
    if (credits < payoutMin()) return base::http::WriteError(w, fmt::format("the minimum is {:.4f} credits", payoutMin()), 400);
    const double payable = round6(std::max(0.0, a.Earned - a.Owed));
    if (credits > payable) {
      return base::http::WriteError(w, fmt::format("only {:.4f} credits are payable (earned, past what you used)", payable),
                                    402);
    }
    const base::Time now = Now();
    // The cap covers the last 24 hours, not a calendar day, and a cap of zero or less means none.
    // With a cap of 100 and 60 used, 40 more pass and 50 are refused.
    if (Payout.DailyCap > 0) {
      double used = 0;
      for (const auto& [id, p] : payouts) {
        // Returned payouts free their share of the cap at once; open and paid ones count from the
        // time of the request.
        if (p.Tenant != tenant || p.Status == "rejected" || p.Status == "cancelled") continue;
        if (now - p.Requested < base::kHour * 24) used += p.Credits;
      }
      if (credits + used > Payout.DailyCap) {
        return base::http::WriteError(w, fmt::format("the daily cap is {:.4f} credits ({:.4f} used)", Payout.DailyCap, used),
                                      429);
      }
    }
    made.ID = newPayoutID(payouts);
    made.Tenant = tenant;
    made.Credits = credits;
    // The fee comes out of the requested credits, not on top, and is held to between none and
    // half. At 0.02, 100 credits give a fee of 2, and 98 are converted to dollars.
    made.Fee = round6(credits * std::clamp(Payout.Fee, 0.0, 0.5));
    made.Channel = ch->Name();
    made.Destination = destination;
    made.Status = "requested";
    made.Requested = now;
    // Fixed at the request, so a later change of the setting does not move it.
    made.Eligible = now + payoutCooldown();
    // The dollar amount uses the price at the time of the request. Without prices it is not set.
    if (auto prices = pricesLocked(); prices) made.NetUSD = round6((credits - made.Fee) * prices->CreditUSD);

    undoLog undo;
    std::vector<journalLine> lines;
    // Both entries must be kept before anything changes, and `jheld` set before a.log, so that a
    // failed save leaves neither the change nor a journal line behind.
    undo.keepAccount(accounts, tenant);
    undo.keep(payouts, made.ID);
    jheld = &lines;
    // The credits only change place: with 100 earned, a request for 30 leaves 70 earned and 30
    // held, so they cannot be requested or spent twice.
    a.Earned = round6(a.Earned - credits);
    a.PayoutHold = round6(a.PayoutHold + credits);
    a.log({.At = now, .Kind = "payout-hold", .Credits = -credits, .Note = "payout " + made.ID + " requested via " + made.Channel});
    payouts[made.ID] = made;
    if (!savePayoutChangeLocked(undo, lines, &made)) return base::http::WriteError(w, "could not persist", 500);
    answer = encodeJSONResp(made.ToJSON());
  }
  base::log::Info("payout requested",
                  {{"tenant", tenant}, {"id", made.ID}, {"credits", made.Credits}, {"channel", made.Channel}});
  writeEncodedJSON(w, answer);
}

void Controller::listTenantPayouts(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  ordered_json view = ordered_json::object();
  std::vector<::garnock::Payout> own;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(tenant);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    const Account& a = *it->second;
    // Shown even for a blocked account, so the debt is taken off here: 50 earned with 8 owed shows
    // 42 payable, next to the reason it is blocked.
    view["payable"] = round6(std::max(0.0, a.Earned - a.Owed));
    view["held"] = a.PayoutHold;
    view["kyc"] = a.KYC;
    if (std::string why = payoutBlockLocked(a); !why.empty()) view["blocked"] = why;
    view["min"] = payoutMin();
    view["cooldown"] = payoutCooldown().String();
    if (Payout.DailyCap != 0) view["daily_cap"] = Payout.DailyCap;
    view["fee"] = Payout.Fee;
    view["channels"] = Payout.Channels.empty() ? ordered_json(nullptr) : ordered_json(Payout.Channels);
    for (const auto& [id, p] : payouts) {
      if (p.Tenant == tenant) own.push_back(p);
    }
  }
  // Newest first. Requests made at the same instant keep the order of their IDs, which is the
  // order of the map.
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.Requested > b.Requested; });
  view["payouts"] = listJSON(own);
  writeJSONResp(w, view);
}

void Controller::cancelPayout(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  const std::string id = r.PathValue("id");
  std::string answer;
  {
    std::lock_guard lock(mu);
    auto it = payouts.find(id);
    // Another account's payout gets the same answer as a missing one, so the reply does not tell
    // that the ID exists.
    if (it == payouts.end() || it->second.Tenant != tenant) return base::http::WriteError(w, "no such payout", 404);
    ::garnock::Payout& p = it->second;
    // Once approved, an operator may already be paying by hand, so from then on only rejectPayout
    // can return the credits.
    if (p.Status != "requested") return base::http::WriteError(w, "only a request not yet approved can be cancelled", 409);
    undoLog undo;
    std::vector<journalLine> lines;
    // Must come before returnPayoutLocked, which changes both the account and the payout.
    undo.keepAccount(accounts, p.Tenant);
    undo.keep(payouts, id);
    jheld = &lines;
    returnPayoutLocked(p, "cancelled", tenant, "cancelled by the account", Now());
    const ::garnock::Payout after = p;
    if (!savePayoutChangeLocked(undo, lines, &after)) return base::http::WriteError(w, "could not persist", 500);
    answer = encodeJSONResp(after.ToJSON());
  }
  writeEncodedJSON(w, answer);
}

void Controller::approvePayout(base::http::ResponseWriter& w, base::http::Request& r) { decidePayout(w, r, "approve"); }
void Controller::rejectPayout(base::http::ResponseWriter& w, base::http::Request& r) { decidePayout(w, r, "reject"); }
void Controller::markPayoutPaid(base::http::ResponseWriter& w, base::http::Request& r) { decidePayout(w, r, "paid"); }

// The three handlers above differ only in `action`; anything but "approve" and "reject" is handled
// as "paid".
void Controller::decidePayout(base::http::ResponseWriter& w, base::http::Request& r, const std::string& action) {
  const std::string id = r.PathValue("id");
  decideRequest req;
  // A missing or broken body means no note and no reference.
  if (auto body = r.ReadBody(kPayoutBodyLimit); body) (void)base::json::Decode(*body, req);
  const std::string by = peerID(r);
  std::string answer;
  ::garnock::Payout after;
  {
    std::lock_guard lock(mu);
    auto it = payouts.find(id);
    if (it == payouts.end()) return base::http::WriteError(w, "no such payout", 404);
    ::garnock::Payout& p = it->second;
    const base::Time now = Now();
    undoLog undo;
    std::vector<journalLine> lines;
    // Kept before accountLocked below, which may create the account; undoing then removes it
    // again.
    undo.keepAccount(accounts, p.Tenant);
    undo.keep(payouts, id);
    jheld = &lines;
    Account& a = accountLocked(p.Tenant);
    // From here on every refusal has to go through this, because `jheld` points to the local
    // `lines` and must not outlive it.
    auto refuse = [&](const std::string& msg, int status) {
      jheld = nullptr;
      undo.undo();  // the account accountLocked may have made
      base::http::WriteError(w, msg, status);
    };
    if (action == "approve") {
      if (p.Status != "requested") return refuse("already " + p.Status, 409);
      // The exact moment of Eligible already passes.
      if (now < p.Eligible) return refuse("cooling down until " + wholeSeconds(p.Eligible), 409);
      // Asked again because debt, verification or suspicion may have changed during the cooldown.
      // The channel is looked up again for the same reason.
      if (std::string why = payoutBlockLocked(a); !why.empty()) return refuse("not payable now: " + why, 409);
      auto ch = payoutChannelLocked(p.Channel);
      if (!ch) return refuse("the channel is closed", 409);
      // A manual channel does nothing here and reports paidNow as false, so the payout waits as
      // "approved" until it is marked paid.
      auto done = ch->Execute(p);
      if (!done) return refuse("the channel refused: " + done.error().message(), 502);
      p.Status = "approved";
      p.Decided = now;
      p.By = by;
      p.Note = req.Note;
      // Comes after the approval fields are set: finishPayoutLocked copies By into the journal and
      // replaces the status with "paid".
      if (done->paidNow) finishPayoutLocked(p, a, done->ref, now);
    } else if (action == "reject") {
      // An approved payout can still be rejected, as long as it is not marked paid.
      if (!isOpen(p)) return refuse("already " + p.Status, 409);
      returnPayoutLocked(p, "rejected", by, req.Note, now);
    } else {
      if (p.Status != "approved") return refuse("approve it first (status: " + p.Status + ")", 409);
      const std::string ref(base::TrimSpace(req.Ref));
      // The reference is the only record of a payment made by hand, so a blank one is refused.
      if (ref.empty()) return refuse("need the payment's reference", 400);
      finishPayoutLocked(p, a, ref, now);
    }
    // A copy, because the answer's log line below is written after the lock is released, when the
    // map entry may change.
    after = p;
    if (!savePayoutChangeLocked(undo, lines, &after)) return base::http::WriteError(w, "could not persist", 500);
    answer = encodeJSONResp(after.ToJSON());
  }
  base::log::Info("payout " + action, {{"id", id}, {"tenant", after.Tenant}, {"status", after.Status}, {"by", by}});
  writeEncodedJSON(w, answer);
}

void Controller::listPayouts(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string status = r.query().Get("status");
  const std::string tenant = r.query().Get("tenant");
  std::vector<::garnock::Payout> list;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, p] : payouts) {
      // An empty filter matches every payout, and two filters must both match.
      if ((status.empty() || p.Status == status) && (tenant.empty() || p.Tenant == tenant)) list.push_back(p);
    }
  }
  // Oldest first, so the requests waiting longest lead the list; an account's own listing runs the
  // other way.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Requested < b.Requested; });
  if (r.query().Get("format") == "csv") {
    w.header().Set("Content-Type", "text/csv; charset=utf-8");
    (void)w.Write(payoutCSV(list));
    return;
  }
  writeJSONResp(w, list.empty() ? ordered_json(nullptr) : listJSON(list));
}

void Controller::setKYC(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  setKYCRequest req;
  auto body = r.ReadBody(kPayoutBodyLimit);
  if (refusedTooLarge(w, body)) return;
  static const std::vector<std::string> kStatuses = {"none", "pending", "verified", "rejected"};
  if (!body || !base::json::Decode(*body, req) ||
      std::find(kStatuses.begin(), kStatuses.end(), req.Status) == kStatuses.end()) {
    return base::http::WriteError(w, "status: none, pending, verified or rejected", 400);
  }
  const std::string by = peerID(r);
  std::string stored;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(tenant);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    undoLog undo;
    std::vector<journalLine> lines;
    // Only the account changes here, so no payout is kept.
    undo.keepAccount(accounts, tenant);
    jheld = &lines;
    Account& a = *it->second;
    // "none" is stored as an empty string, which payoutBlockLocked words as "none" again. The
    // answer below carries the stored form, so it shows an empty status.
    a.KYC = req.Status == "none" ? "" : req.Status;
    a.log({.At = Now(), .Kind = "kyc", .Credits = 0, .Note = req.Status + " " + req.Note, .By = by});
    if (!savePayoutChangeLocked(undo, lines, nullptr)) return base::http::WriteError(w, "could not persist", 500);
    stored = a.KYC;
  }
  writeJSONResp(w, ordered_json{{"tenant", tenant}, {"kyc", stored}});
}

}  // namespace garnock
