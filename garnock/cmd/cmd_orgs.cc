// `garnock orgs`: records an account's organisation from now on, prints the
// per-organisation daily usage, or lists every membership span.
#include <cstdio>
#include <vector>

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

// Three modes share one command and are tried in a fixed order: -account posts a membership,
// -usage fetches the daily usage, and with neither the spans are listed. An account therefore wins
// over -usage, and -org changes its meaning with the mode, from the institution to record to a
// filter on the usage. The first two modes print the answer as JSON; the listing decodes it into
// OrgSpan records and prints a line for each.
int cmdOrgs(const Args& args) {
  base::flag::FlagSet fs("orgs", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& account = fs.String("account", "", "record this account's institution (from now on)");
  auto& org = fs.String("org", "", "with -account: the institution; empty ends its membership");
  auto& note = fs.String("note", "", "with -account: why (agreement number, ...)");
  auto& usageMode = fs.Bool("usage", false, "print the per-institution daily usage instead (-from, -to, -org)");
  auto& from = fs.String("from", "", "with -usage: first UTC day, YYYY-MM-DD (default: 7 days ago)");
  auto& to = fs.String("to", "", "with -usage: last UTC day (default: today)");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  nlohmann::ordered_json answer;
  if (!account.empty()) {
    // All three keys are sent even when empty, since an empty org is itself the request to end the
    // membership and must not be dropped.
    const nlohmann::ordered_json req = {{"account", account}, {"org", org}, {"note", note}};
    if (auto ok = operatorCall(base::Background(), s, "/v1/orgs", req, &answer); !ok) {
      return operatorFailed("orgs", ok.error());
    }
    std::printf("%s\n", base::json::Canonical(base::json::SortedObject(answer)).c_str());
    return 0;
  }
  if (usageMode) {
    base::http::Query q;
    // Unset filters are left out of the query, so -from 2024-05-01 alone sends just that key. The
    // pairs hold pointers to the flag values, which Parse has filled by now.
    for (const auto& [key, value] : {std::pair{"from", &from}, std::pair{"org", &org}, std::pair{"to", &to}}) {
      if (!value->empty()) q.Add(key, *value);
    }
    if (auto ok = operatorGet(base::Background(), s, "/v1/usage/orgs?" + q.Encode(), &answer); !ok) {
      return operatorFailed("orgs", ok.error());
    }
    std::printf("%s\n", base::json::Indented(answer, "  ").c_str());
    return 0;
  }
  if (auto ok = operatorGet(base::Background(), s, "/v1/orgs", &answer); !ok) return operatorFailed("orgs", ok.error());
  std::vector<OrgSpan> spans;
  base::json::Reader r(answer);
  r.read(spans);
  // Checked before the loop, so an answer that does not decode prints no rows at all.
  if (auto ok = r.status(); !ok) return operatorFailed("orgs", ok.error());
  for (const OrgSpan& span : spans) {
    // A span without an end is still running and shows "now" in place of the closing time.
    Printf("%-24s %-16s %s .. %s  %s\n", {span.Account, span.Org, secondsFormUTC(span.From),
                                          span.To ? secondsFormUTC(*span.To) : std::string("now"), span.Note});
  }
  return 0;
}

}  // namespace garnock
