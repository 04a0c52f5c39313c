// `garnock credits`: every balance, one account with its deposit, held earnings and
// newest journal entries, or credits added to an account.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/time.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/printf.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/time_forms.h"
#include "garnock/cmd/usage.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {
namespace {

// Each run makes one operator call and prints its answer: a non-zero -add posts a credit,
// otherwise a named tenant is fetched, otherwise the balances are listed. Account answers are
// decoded into an Account for the figures, while the raw JSON travels beside it so that
// printAccount can show times as they were written. The balance on the summary line is gift plus
// purchased plus earned minus owed, so 5, 10, 2 and 3 give 14.00, and a large debt takes it below
// zero. A failed call and a failed decoding both leave through operatorFailed.
std::string bucketsText(const Account& a) {
  return Sprintf("%s: balance %.2f (gift %.2f, purchased %.2f, earned %.2f, owed %.2f)",
                 {a.Tenant, a.Gift + a.Purchased + a.Earned - a.Owed, a.Gift, a.Purchased, a.Earned, a.Owed});
}

base::Result<Account> decodeAccount(const nlohmann::ordered_json& answer) {
  Account a;
  base::json::Reader r(answer);
  r.read(a);
  // The read itself returns nothing that is checked here; its outcome sits in the reader's status,
  // which has to be asked before the account is used.
  if (auto ok = r.status(); !ok) return ok.error();
  return a;
}

// The text of `key` in `object` as the answer wrote it, so a time keeps its offset; the
// decoded time in UTC when the answer held no text there.
std::string timeText(const nlohmann::ordered_json& object, const char* key, base::Time decoded) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return decoded.RFC3339();
}

// `answer` is the account's JSON, read again for the times as written.
void printAccount(const Account& a, const nlohmann::ordered_json& answer) {
  // Spent is shown beside the balance and is not part of its sum.
  Printf("%s, spent %.2f\n", {bucketsText(a), a.Spent});
  const Deposit& d = a.Deposit;
  if (d.Total() > 0) {
    // value() throws on anything but a JSON object, so the answer has to be one by this point.
    const nlohmann::ordered_json deposit = answer.value("deposit", nlohmann::ordered_json());
    // A zero unlock time means no date to show, and the suffix is then empty.
    const std::string due =
        d.Unlock.IsZero() ? "" : ", withdrawal due " + secondsForm(timeText(deposit, "unlock", d.Unlock));
    Printf("  deposit %.4f (gift %.4f, purchased %.4f, earned %.4f)%s\n",
           {d.Total(), d.Gift, d.Purchased, d.Earned, due});
  }
  // A missing key gives an empty array, but a key present as null gives null, hence the is_array
  // test in the loop.
  const nlohmann::ordered_json pending = answer.value("pending_earnings", nlohmann::ordered_json::array());
  for (size_t i = 0; i < a.Pending.size(); ++i) {
    const Earning& e = a.Pending[i];
    // Decoded and raw entries are paired by index, so both must keep the answer's order. Without a
    // raw partner timeText gets null and falls back to the decoded time in UTC.
    const std::string release = secondsForm(timeText(pending.is_array() && i < pending.size() ? pending[i] : nullptr,
                                                     "release", e.Release));
    Printf("  held: node %.12s %s: %.4f credits, %d requests; matched by the ledger: %.4f (%d), disputed: %.4f (%d); "
           "release %s%s\n",
           {e.Node, e.Day, e.Credits, e.Requests, e.Verified, e.VerifiedRequests, e.Disputed, e.DisputedRequests,
            release, e.Frozen ? " FROZEN" : ""});
  }
  const nlohmann::ordered_json log = answer.value("log", nlohmann::ordered_json::array());
  // Shows the last 20 entries: with 25 in the log it starts at index 5. The size is compared first
  // because the unsigned subtraction would wrap for a shorter log.
  const size_t from = a.Log.size() > 20 ? a.Log.size() - 20 : 0;
  for (size_t i = from; i < a.Log.size(); ++i) {
    const AccountEntry& e = a.Log[i];
    const std::string at = dateTimeForm(timeText(log.is_array() && i < log.size() ? log[i] : nullptr, "at", e.At));
    Printf("  %s %-8s %10.4f %s %s\n", {at, e.Kind, e.Credits, e.Model, e.Note});
  }
}

}  // namespace

int cmdCredits(const Args& args) {
  base::flag::FlagSet fs("credits", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& tenant = fs.String("tenant", "", "show (or with -add, credit) this tenant's account; empty: every balance");
  auto& add = fs.Float64("add", 0, "credits to add to -tenant");
  auto& source = fs.String("source", "gift",
                           "where added credits come from: gift or purchase (purchased credits are never paid out)");
  auto& note = fs.String("note", "", "note on the entry (e.g. an invoice number)");
  (void)fs.Parse(args);
  // Adding without a tenant would name no account in the path, which no route takes.
  if (s.ca.empty() || (add != 0 && tenant.empty())) usage();

  // Escaping keeps a tenant with a slash in one path segment. With no tenant the path is built but
  // not used.
  const std::string accountPath = "/v1/accounts/" + base::http::PathEscape(tenant);
  nlohmann::ordered_json answer;
  // The test is for non-zero, so a negative amount is sent as well, and an explicit -add 0 acts as
  // if the flag were absent.
  if (add != 0) {
    nlohmann::ordered_json req = nlohmann::ordered_json::object();
    req["credits"] = add;
    req["source"] = source;
    if (!note.empty()) req["note"] = note;
    if (auto ok = operatorCall(base::Background(), s, accountPath + "/credit", req, &answer); !ok) {
      return operatorFailed("credits", ok.error());
    }
    auto a = decodeAccount(answer);
    if (!a) return operatorFailed("credits", a.error());
    Printf("%s\n", {bucketsText(*a)});
    return 0;
  }
  if (!tenant.empty()) {
    if (auto ok = operatorGet(base::Background(), s, accountPath, &answer); !ok) {
      return operatorFailed("credits", ok.error());
    }
    auto a = decodeAccount(answer);
    if (!a) return operatorFailed("credits", a.error());
    printAccount(*a, answer);
    return 0;
  }
  if (auto ok = operatorGet(base::Background(), s, "/v1/balances", &answer); !ok) {
    return operatorFailed("credits", ok.error());
  }
  // The type is tested first because value() throws when the answer is not an object.
  const bool billing = answer.is_object() && answer.value("billing", false);
  Printf("%s %s\n", {"billing:", billing});
  if (answer.is_object() && answer.contains("balances") && answer["balances"].is_object()) {
    for (const auto& [name, balance] : answer["balances"].items()) {
      // A balance that is not a number is listed as 0.00 instead of ending the listing.
      Printf("  %-20s %12.2f\n", {name, balance.is_number() ? balance.get<double>() : 0.0});
    }
  }
  return 0;
}

}  // namespace garnock
