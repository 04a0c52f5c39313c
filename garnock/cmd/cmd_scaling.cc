// `garnock scaling`: what the autoscaler sees of each scalable model and what it decided.
#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/printf.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/time_forms.h"
#include "garnock/cmd/usage.h"

namespace garnock {
namespace {

// One scalable model as the controller's answer gives it. Utilization is a fraction, so the table
// multiplies it by 100: 0.85 prints as 85%.
struct viewRow {
  std::string Model, Reason;
  int64_t Floor = 0, Max = 0, Replicas = 0, Serving = 0, Draining = 0, Target = 0, Slots = 0;
  double Load = 0, Utilization = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("model", Model);
    r.get("floor", Floor);
    r.get("max", Max);
    r.get("replicas", Replicas);
    r.get("serving", Serving);
    r.get("draining", Draining);
    r.get("target", Target);
    r.get("slots", Slots);
    r.get("load", Load);
    r.get("utilization", Utilization);
    r.get("reason", Reason);
  }
};

struct eventRow {
  std::string At, Model, Reason;  // the time as the answer wrote it, so it prints in its offset
  int64_t From = 0, To = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("at", At);
    r.get("model", Model);
    r.get("from", From);
    r.get("to", To);
    r.get("reason", Reason);
  }
};

// The whole answer. The two vectors are decoded element by element through the ReadJSON of their
// row type, so a new field needs a member and a get in the row, not a change here.
struct scalingAnswer {
  std::vector<viewRow> Models;
  int64_t Reporting = 0;
  std::vector<eventRow> Events;
  void ReadJSON(const base::json::Reader& r) {
    r.get("models", Models);
    r.get("gateways_reporting", Reporting);
    r.get("events", Events);
  }
};

}  // namespace

// Fetches the answer, decodes it into scalingAnswer and only then prints, so a failed request or a
// malformed answer leaves no half-written table on stdout. Failures take their exit code from
// operatorFailed.
int cmdScaling(const Args& args) {
  base::flag::FlagSet fs("scaling", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  nlohmann::ordered_json answer;
  if (auto ok = operatorGet(base::Background(), s, "/v1/scaling", &answer); !ok) {
    return operatorFailed("scaling", ok.error());
  }
  scalingAnswer a;
  base::json::Reader r(answer);
  // The get calls under this read report nothing to their callers; a failure stays in the reader
  // until status() is asked, which makes the check below cover models and events alike.
  r.read(a);
  if (auto ok = r.status(); !ok) return operatorFailed("scaling", ok.error());
  Printf("%d gateways reporting demand\n", {a.Reporting});
  for (const viewRow& m : a.Models) {
    Printf("  %-24s replicas %d (serving %d, draining %d) target %d, floor %d max %d; load %.1f over %d slots each = %.0f%%  %s\n",
           {m.Model, m.Replicas, m.Serving, m.Draining, m.Target, m.Floor, m.Max, m.Load, m.Slots,
            m.Utilization * 100, m.Reason});
  }
  for (const eventRow& e : a.Events) {
    // The event time is still the string from the answer, so timeOfDayForm works on the text and
    // its offset, not on a converted time.
    Printf("  %s %s %d -> %d: %s\n", {timeOfDayForm(e.At), e.Model, e.From, e.To, e.Reason});
  }
  return 0;
}

}  // namespace garnock
