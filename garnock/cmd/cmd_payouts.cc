// `garnock payouts`: an account's real-name (KYC) status, a decision on one payout, or the
// list of payouts (as CSV for an export).
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/url.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/printf.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/time_forms.h"
#include "garnock/cmd/usage.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

// Each run does one of three jobs, tried in this order: set an account's real-name status, decide
// on one payout, or list payouts. The first two post a small JSON body and print one line from the
// answer; the list is a plain fetch, printed as rows or passed through as CSV. Answers stay raw
// JSON and are read through the two lookups here, which give an empty string or 0 for a field that
// is missing or of another type, so a sparse answer prints blanks instead of failing.
std::string text(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

double number(const ordered_json& o, const char* key) {
  // On a value that is not an object find() returns end(), so a null or an array also ends up as
  // 0.
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

int cmdPayouts(const Args& args) {
  base::flag::FlagSet fs("payouts", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& status = fs.String("status", "", "list only this status (requested, approved, paid, rejected, cancelled)");
  auto& csv = fs.Bool("csv", false, "print the list as CSV (an export)");
  auto& approve = fs.String("approve", "", "approve this payout ID (after its cooldown; the account is checked again)");
  auto& reject = fs.String("reject", "", "reject this payout ID; the credits return to the account");
  auto& paid = fs.String("paid", "", "record that this approved payout ID was paid; needs -ref");
  auto& ref = fs.String("ref", "", "the payment's reference (bank transfer number, invoice)");
  auto& note = fs.String("note", "", "note on the decision");
  auto& kyc = fs.String("kyc", "", "set the real-name status of -tenant: none, pending, verified or rejected");
  auto& tenant = fs.String("tenant", "", "with -kyc: the account");
  (void)fs.Parse(args);
  // A status without an account would name no account in the path, which no route takes.
  if (s.ca.empty() || (!kyc.empty() && tenant.empty())) usage();

  ordered_json answer;
  if (!kyc.empty()) {
    // The nested braces make an object with one key, which is what lets the note be added by name
    // below.
    ordered_json req = {{"status", kyc}};
    if (!note.empty()) req["note"] = note;
    const std::string path = "/v1/accounts/" + base::http::PathEscape(tenant) + "/kyc";
    if (auto ok = operatorCall(base::Background(), s, path, req, &answer); !ok) return operatorFailed("payouts", ok.error());
    Printf("%s: kyc %q\n", {text(answer, "tenant"), text(answer, "kyc")});
    return 0;
  }
  if (!paid.empty() || !reject.empty() || !approve.empty()) {
    // With several IDs given just one is acted on: paid goes before reject, and reject before
    // approve. The chosen word also ends the path, so -reject p1 posts to /v1/payouts/p1/reject.
    const auto [action, id] = !paid.empty()     ? std::pair<const char*, std::string>{"paid", paid}
                              : !reject.empty() ? std::pair<const char*, std::string>{"reject", reject}
                                                : std::pair<const char*, std::string>{"approve", approve};
    // Starting from an explicit object makes a decision without note or reference post {} and not
    // null.
    ordered_json req = ordered_json::object();
    if (!note.empty()) req["note"] = note;
    // The reference goes along with whichever decision was chosen, not just with -paid.
    if (!ref.empty()) req["ref"] = ref;
    const std::string path = "/v1/payouts/" + base::http::PathEscape(id) + "/" + action;
    if (auto ok = operatorCall(base::Background(), s, path, req, &answer); !ok) return operatorFailed("payouts", ok.error());
    Printf("%s: %s, %.4f credits to %s (%s)\n", {text(answer, "id"), text(answer, "status"), number(answer, "credits"),
                                                  text(answer, "destination"), text(answer, "channel")});
    return 0;
  }
  // The status parameter is sent even when empty, so the query has already begun and the CSV
  // branch can append with "&".
  std::string path = "/v1/payouts?status=" + base::http::QueryEscape(status);
  if (csv) {
    // Taking the answer as a string keeps it out of the JSON parser; it is then written by length,
    // byte for byte.
    std::string raw;
    if (auto ok = operatorGet(base::Background(), s, path + "&format=csv", &raw); !ok) {
      return operatorFailed("payouts", ok.error());
    }
    std::fwrite(raw.data(), 1, raw.size(), stdout);
    return 0;
  }
  if (auto ok = operatorGet(base::Background(), s, path, &answer); !ok) return operatorFailed("payouts", ok.error());
  if (!answer.is_array()) return 0;  // null: nothing matches
  for (const ordered_json& p : answer) {
    Printf("%-18s %-10s %-12s %10.4f credits (net %.2f USD) -> %s: %s  eligible %s\n",
           {text(p, "id"), text(p, "status"), text(p, "tenant"), number(p, "credits"), number(p, "net_usd"),
            text(p, "channel"), text(p, "destination"), dateTimeForm(text(p, "eligible"))});
  }
  return 0;
}

}  // namespace garnock
