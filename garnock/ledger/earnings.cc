// Node owners' held earnings: each node's share of a UTC day stays held (spot checks can
// still catch the node, receipts can still confirm the requests) until one hold after that
// day's last charge, and is then paid into the owner's account.
#include "garnock/ledger/earnings.h"

#include <fmt/format.h>

#include <algorithm>

#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

constexpr base::Duration kDay = base::kHour * 24;
// The least hold for the confidential and secret classes, unless the class has a hold of its own.
constexpr base::Duration kPremiumHold = kDay * 14;
// A ledger read older than this says too little about which receipts arrived.
constexpr base::Duration kLedgerFresh = base::kSecond * 120;
// Ends the note of a gift entry: it tells the owner that the payer covered this part with gift
// credits, so it can only be spent.
constexpr const char* kSpendOnlyNote = "（付费方用赠送积分支付的部分，只能消费）";

// A zero or negative hold counts as not set and becomes seven days.
base::Duration orWeek(base::Duration d) { return d > base::Duration{} ? d : kDay * 7; }

// Forgets the requests of one node and day that still wait for a receipt, once their earning is
// forfeited or settled.
void dropEarnReqs(std::map<std::string, earnRec>& earnReq, const std::string& node, const std::string& day) {
  std::erase_if(earnReq, [&](const auto& kv) { return kv.second.Node == node && kv.second.Day == day; });
}

// Pays debt first, the rest into `bucket`; returns nothing, as crediting is not rounded.
void payInto(Account& a, double& bucket, double amount) {
  // With 5 owed, an amount of 3 leaves a debt of 2 and adds nothing to the bucket.
  const double debt = std::min(a.Owed, amount);
  a.Owed -= debt;
  bucket += amount - debt;
}

}  // namespace

double spendOnlyPart(double amount, const Earning& e) {
  if (e.SpendOnly <= 0 || e.Credits <= 0 || amount <= 0) return 0;
  // The cap at 1 keeps the part within the amount when the spend-only sum exceeds the credits. An
  // earning of 8 with 2 spend-only makes 1 of a released 4 spend-only.
  return round6(std::min(1.0, e.SpendOnly / e.Credits) * amount);
}

base::Duration earnHoldFor(const std::map<std::string, base::Duration>& classHold, base::Duration earnHold,
                           const std::string& paidClass) {
  // A positive hold set for the class wins outright, even one shorter than the premium hold; a
  // zero entry falls through to the rules below.
  if (auto it = classHold.find(paidClass); it != classHold.end() && it->second > base::Duration{}) return it->second;
  if (paidClass == "confidential" || paidClass == "secret") return std::max(orWeek(earnHold), kPremiumHold);
  return orWeek(earnHold);
}

// Adds one charge to the owner's pending earning for that node and day. The caller holds the
// mutex. Usage by the owner's own account earns nothing, nor does an unowned node or a charge of
// zero.
void Controller::earnLocked(base::Time now, const std::string& cls, double cost, double spendOnly, const Usage& u) {
  auto o = owners.find(u.NodeID);
  if (o == owners.end() || o->second == u.Tenant || cost <= 0) return;
  const std::string owner = o->second;
  const double share = NodeShare > 0 ? NodeShare : 0.7;
  const double earned = round6(share * cost);
  // The clamp keeps the spend-only share between 0 and the full share: at 0.7, a cost of 10 with
  // 50 spend-only gives 7.
  const double spendOnlyShare = round6(share * std::min(cost, std::max(spendOnly, 0.0)));
  const std::string day = dayOf(now);
  // The undo copies must be taken before the next lines change the account, which may not exist
  // yet, and the node's days.
  if (batchUndo != nullptr) {
    batchUndo->keepAccount(accounts, owner);
    batchUndo->keep(nodeDays, u.NodeID);
  }
  Account& a = accountLocked(owner);
  addNodeDayLocked(u.NodeID, day, earned);

  const base::Time release = now + earnHoldFor(ClassHold, EarnHold, cls);
  auto e = std::find_if(a.Pending.begin(), a.Pending.end(),
                        [&](const Earning& x) { return x.Node == u.NodeID && x.Day == day; });
  if (e != a.Pending.end()) {
    // A day has one release time, the latest of its charges, so a later charge with a short hold
    // cannot bring it forward.
    e->Release = std::max(e->Release, release);
    e->Credits = round6(e->Credits + earned);
    e->SpendOnly = round6(e->SpendOnly + spendOnlyShare);
    e->Requests++;
  } else {
    a.Pending.push_back(
        {.Node = u.NodeID, .Day = day, .Credits = earned, .Requests = 1, .Release = release, .SpendOnly = spendOnlyShare});
  }

  if (LedgerURL.empty() || u.RequestID.empty()) return;
  earnRec rec{.Node = u.NodeID, .Day = day, .Credits = earned, .At = now};
  if (u.Images > 0) {
    rec.Out = u.Images;
  } else if (u.VideoSeconds > 0) {
    // Seconds are rounded to the nearest whole one: 4.5 counts as 5.
    rec.Out = int64_t(u.VideoSeconds + 0.5);
  } else {
    rec.In = u.InputTokens;
    rec.Out = u.OutputTokens;
  }
  if (batchUndo != nullptr) {
    batchUndo->keep(ahead, u.RequestID);
    batchUndo->keep(earnReq, u.RequestID);
  }
  // The receipt may have been read before the charge arrived. It is then settled at once and the
  // request does not wait in earnReq. The copy is needed because erasing destroys the entry.
  if (auto seenRec = ahead.find(u.RequestID); seenRec != ahead.end()) {
    const ledgerSeen s = seenRec->second;
    ahead.erase(seenRec);
    settleReqLocked(u.RequestID, rec, s);
    return;
  }
  earnReq[u.RequestID] = rec;
}

void Controller::addNodeDayLocked(const std::string& node, const std::string& day, double credits) {
  auto& days = nodeDays[node];
  // Comparing with the last entry is enough as long as charges come in day order.
  if (!days.empty() && days.back().Day == day) {
    days.back().Credits = round6(days.back().Credits + credits);
    days.back().Requests++;
    return;
  }
  days.push_back({.Day = day, .Credits = credits, .Requests = 1});
}

// Goes through the pending earnings: each is forfeited, paid out or moved to `kept`. The result
// tells the caller whether there is anything to save.
bool Controller::releaseEarningsLocked(base::Time now) {
  bool changed = false;
  for (auto& [tenant, acct] : accounts) {
    if (!acct || acct->Pending.empty()) continue;
    Account& a = *acct;
    std::vector<Earning> kept;
    for (Earning& e : a.Pending) {
      auto q = quarantined.find(e.Node);
      NodeEarnings& ne = nodeEarn[e.Node];
      // Confirmed fraud is tested before the release time, so an earning is forfeited whether due
      // or not.
      if (q != quarantined.end() && q->second.Confirmed) {
        a.log({.At = now, .Kind = "forfeit", .Credits = 0,
               .Note = fmt::format("node {:.12} failed spot checks (confirmed): {:.4f} credits of {} forfeited", e.Node,
                                   e.Credits, e.Day)});
        ne.Forfeit = round6(ne.Forfeit + e.Credits);
        dropEarnReqs(earnReq, e.Node, e.Day);
        changed = true;
        continue;
      }
      if (q != quarantined.end()) {
        // Just the first pass that freezes an earning counts as a change; repeats cause no save.
        if (!e.Frozen) changed = true;
        e.Frozen = true;
        kept.push_back(std::move(e));
        continue;
      }
      if (now < e.Release) {
        if (e.Frozen) changed = true;
        e.Frozen = false;
        kept.push_back(std::move(e));
        continue;
      }
      const bool matching = !LedgerURL.empty() && e.Node != "api-share";
      // Payment waits for a recent ledger read, as receipts may have arrived that are not counted
      // yet.
      if (matching && now - ledgerSynced > kLedgerFresh) {
        kept.push_back(std::move(e));
        continue;
      }

      std::string text = fmt::format("{}, {} requests served by node {:.12}", e.Day, e.Requests, e.Node);
      double pay = e.Credits;
      if (matching) {
        pay = e.Verified;
        ne.Unverified = round6(ne.Unverified + e.Credits - e.Verified - e.Disputed);
        ne.Disputed = round6(ne.Disputed + e.Disputed);
        // Of 10 requests with 6 verified and 1 disputed, 3 are unmatched.
        const int64_t unmatched = std::max<int64_t>(0, e.Requests - e.VerifiedRequests - e.DisputedRequests);
        ne.UnverifiedRequests += unmatched;
        text = fmt::format("{}, node {:.12}: {} of {} requests matched by signed receipts", e.Day, e.Node,
                           e.VerifiedRequests, e.Requests);
        if (e.DisputedRequests > 0) text += fmt::format(", {} disputed", e.DisputedRequests);
        dropEarnReqs(earnReq, e.Node, e.Day);
        holdReconLocked({.Kind = "settled", .Day = e.Day, .Node = e.Node, .Org = orgOnDayLocked(tenant, e.Day),
                         .Requests = e.Requests, .Verified = e.VerifiedRequests, .Disputed = e.DisputedRequests,
                         .Unmatched = unmatched, .At = now});
      }
      if (const double part = spendOnlyPart(pay, e); part > 0) {
        payInto(a, a.Gift, part);
        a.log({.At = now, .Kind = "gift", .Credits = part, .Note = text + kSpendOnlyNote});
        // What is left after the gift part goes to Earned: 7 with half spend-only pays 3.5 into
        // each.
        pay = round6(pay - part);
      }
      if (pay > 0) {
        payInto(a, a.Earned, pay);
        a.log({.At = now, .Kind = "earned", .Credits = pay, .Note = text});
      } else {
        a.log({.At = now, .Kind = "earned", .Credits = 0, .Note = text + ": nothing to pay"});
      }
      ne.Credits = round6(ne.Credits + std::max(pay, 0.0));
      ne.Requests += matching ? e.VerifiedRequests : e.Requests;
      changed = true;
    }
    // The kept earnings were moved out of Pending, so the old list must be replaced as a whole.
    a.Pending = std::move(kept);
  }
  return changed;
}

void Controller::pruneNodeDaysLocked(base::Time now) {
  // Four days more than the hold: a hold of seven days, or none set, keeps eleven.
  const base::Duration back = EarnHold > base::Duration{} ? EarnHold + kDay * 4 : kDay * 11;
  const std::string oldest = dayOf(now - back);
  for (auto it = nodeDays.begin(); it != nodeDays.end();) {
    // The days of a node under quarantine are what a confirmed fraud's penalty sums.
    if (auto q = quarantined.find(it->first); q != quarantined.end() && !q->second.Slashed) {
      ++it;
      continue;
    }
    // Days written YYYY-MM-DD sort as text in calendar order; the oldest day itself stays.
    std::erase_if(it->second, [&](const NodeDay& d) { return d.Day < oldest; });
    it = it->second.empty() ? nodeDays.erase(it) : std::next(it);
  }
}

}  // namespace garnock
