// `garnock trust` and `garnock audits`: a node's trust level and owner, and the review of
// spot-check audits with the confirmation of a quarantined node's fraud.
#include <cstdio>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/url.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/printf.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"

namespace garnock {

// Sends a node's new trust level, and its owner if one is given, in a single request, and prints
// the result only after the controller has accepted it.
int cmdTrust(const Args& args) {
  base::flag::FlagSet fs("trust", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, true);
  auto& id = fs.String("id", "", "node ID");
  auto& level = fs.String("level", "", "volunteer, partner or owned");
  auto& owner = fs.String("owner", "",
                          "optional: the account (see its tenant name in the console) the node's earnings go to; for a "
                          "server an operator set up, so it shows under that e-mail's machines");
  (void)fs.Parse(args);
  // The level is checked for being present, not for being one of the three words; it goes to the
  // controller as typed, and a refusal comes back through operatorFailed.
  if (s.ca.empty() || id.empty() || level.empty()) usage();

  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["trust"] = level;
  // Without -owner the field is left out of the request, which is not the same as sending an empty
  // owner.
  if (!owner.empty()) req["owner"] = owner;
  // The ID is escaped because it becomes one segment of the path; a slash inside it would
  // otherwise change the route.
  if (auto ok = operatorCall(base::Background(), s, "/v1/nodes/" + base::http::PathEscape(id) + "/trust", req); !ok) {
    return operatorFailed("trust", ok.error());
  }
  Printf("%s %s %s %s\n", {"trust of", id, "is now", level});
  if (!owner.empty()) Printf("%s %s\n", {"its earnings go to account", owner});
  return 0;
}

// Does one of two things: -confirm posts the confirmation and returns without listing anything,
// even with -json; otherwise the report is fetched and shown.
int cmdAudits(const Args& args) {
  base::flag::FlagSet fs("audits", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& asJSON = fs.Bool("json", false, "print the controller's full report as JSON");
  auto& confirm = fs.String("confirm", "", "confirm the fraud of this quarantined node ID, after reviewing its evidence");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  if (!confirm.empty()) {
    if (auto ok = operatorCall(base::Background(), s,
                               "/v1/nodes/" + base::http::PathEscape(confirm) + "/quarantine/confirm",
                               nlohmann::ordered_json::object());
        !ok) {
      return operatorFailed("audits", ok.error());
    }
    Printf("%s %s\n", {"fraud confirmed for", confirm});
    return 0;
  }
  nlohmann::ordered_json answer;
  if (auto ok = operatorGet(base::Background(), s, "/v1/audits", &answer); !ok) {
    return operatorFailed("audits", ok.error());
  }
  // Printed before any row is decoded, so the JSON form also carries fields that the table doesn't
  // know.
  if (asJSON) {
    fmt::print("{}\n", base::json::Indented(answer, "  "));
    return 0;
  }
  // An answer that is not an array, such as null, prints nothing and counts as success.
  if (!answer.is_array()) return 0;
  for (const auto& row : answer) {
    base::json::Reader r(row);
    // Declared inside the loop so that a field absent from one row can't show the value of the row
    // before.
    std::string name, trust, node, reason;
    int64_t samples = 0, lsamples = 0, cleanChecks = 0;
    double mean = 0, lmean = 0, rate = 0;
    r.get("name", name);
    r.get("trust", trust);
    r.get("node", node);
    r.get("samples", samples);
    r.get("mean", mean);
    r.get("likelihood_samples", lsamples);
    r.get("likelihood_mean", lmean);
    r.get("clean", cleanChecks);
    r.get("check_rate", rate);
    // Checked per row, so the rows before a malformed one have already been printed when the
    // command fails.
    if (auto ok = r.status(); !ok) return operatorFailed("audits", ok.error());
    std::string state = "ok";
    // The contains test has to come first: row is const, and operator[] on a const object must not
    // be given a missing key. A null value counts as not quarantined.
    if (row.contains("quarantined") && row["quarantined"].is_object()) {
      base::json::Reader q(row["quarantined"]);
      q.get("reason", reason);
      state = "QUARANTINED: " + reason;
    }
    // The node ID is cut to 12 characters here, while -confirm sends its value unchanged; the full
    // ID is in the -json output. The check rate is a fraction, so 0.25 prints as 25%.
    Printf("%-12s %-9s %.12s  similarity %2d checks mean %5.2f | likelihood %2d checks mean %5.2f | clean %4d, "
           "checked %3.0f%%  %s\n",
           {name, trust, node, samples, mean, lsamples, lmean, cleanChecks, rate * 100, state});
  }
  return 0;
}

}  // namespace garnock
