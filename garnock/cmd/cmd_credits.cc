// `garnock credits`: every balance, one account with its deposit, held earnings and
// newest journal entries, or credits added to an account.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/time.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {
namespace {

// RFC 3339 to the second.
std::string secondsText(base::Time t) { return t.Truncate(base::kSecond).RFC3339(); }

// "YYYY-MM-DD HH:MM:SS".
std::string dateTimeText(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string bucketsText(const Account& a) {
  return fmt::format("{}: balance {:.2f} (gift {:.2f}, purchased {:.2f}, earned {:.2f}, owed {:.2f})", a.Tenant,
                     a.Gift + a.Purchased + a.Earned - a.Owed, a.Gift, a.Purchased, a.Earned, a.Owed);
}

base::Result<Account> decodeAccount(const nlohmann::ordered_json& answer) {
  Account a;
  base::json::Reader r(answer);
  r.read(a);
  if (auto ok = r.status(); !ok) return ok.error();
  return a;
}

void printAccount(const Account& a) {
  fmt::print("{}, spent {:.2f}\n", bucketsText(a), a.Spent);
  const Deposit& d = a.Deposit;
  if (d.Total() > 0) {
    fmt::print("  deposit {:.4f} (gift {:.4f}, purchased {:.4f}, earned {:.4f}){}\n", d.Total(), d.Gift, d.Purchased,
               d.Earned, d.Unlock.IsZero() ? "" : ", withdrawal due " + secondsText(d.Unlock));
  }
  for (const Earning& e : a.Pending) {
    fmt::print("  held: node {:.12} {}: {:.4f} credits, {} requests; matched by the ledger: {:.4f} ({}), disputed: "
               "{:.4f} ({}); release {}{}\n",
               e.Node, e.Day, e.Credits, e.Requests, e.Verified, e.VerifiedRequests, e.Disputed, e.DisputedRequests,
               secondsText(e.Release), e.Frozen ? " FROZEN" : "");
  }
  const size_t from = a.Log.size() > 20 ? a.Log.size() - 20 : 0;
  for (size_t i = from; i < a.Log.size(); ++i) {
    const AccountEntry& e = a.Log[i];
    fmt::print("  {} {:<8} {:10.4f} {} {}\n", dateTimeText(e.At), e.Kind, e.Credits, e.Model, e.Note);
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

  const std::string accountPath = "/v1/accounts/" + base::http::PathEscape(tenant);
  nlohmann::ordered_json answer;
  if (add != 0) {
    nlohmann::ordered_json req = nlohmann::ordered_json::object();
    req["credits"] = add;
    req["source"] = source;
    if (!note.empty()) req["note"] = note;
    if (auto ok = operatorDo(base::Background(), "POST", s, accountPath + "/credit", req, &answer); !ok) {
      return operatorFailed("credits", ok.error());
    }
    auto a = decodeAccount(answer);
    if (!a) return operatorFailed("credits", a.error());
    fmt::print("{}\n", bucketsText(*a));
    return 0;
  }
  if (!tenant.empty()) {
    if (auto ok = operatorGet(base::Background(), s, accountPath, &answer); !ok) {
      return operatorFailed("credits", ok.error());
    }
    auto a = decodeAccount(answer);
    if (!a) return operatorFailed("credits", a.error());
    printAccount(*a);
    return 0;
  }
  if (auto ok = operatorGet(base::Background(), s, "/v1/balances", &answer); !ok) {
    return operatorFailed("credits", ok.error());
  }
  const bool billing = answer.is_object() && answer.value("billing", false);
  fmt::print("billing: {}\n", billing);
  if (answer.is_object() && answer.contains("balances") && answer["balances"].is_object()) {
    for (const auto& [name, balance] : answer["balances"].items()) {
      fmt::print("  {:<20} {:12.2f}\n", name, balance.is_number() ? balance.get<double>() : 0.0);
    }
  }
  return 0;
}

}  // namespace garnock
