// `garnock presence`: samples the nodes online per trust class into monthly files for the
// monthly report, once or every -every until it is stopped.
#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/presence_log.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"
#include "garnock/node/stop_signals.h"

namespace garnock {

int cmdPresence(const Args& args) {
  base::flag::FlagSet fs("presence", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  auto& folder = fs.String("log", "", "append each sample to DIR/presence-YYYY-MM.jsonl (UTC month); empty: print it");
  auto& every = fs.Duration("every", base::Duration(), "sample this often (the monthly reports want 5m); 0: once");
  auto& window = fs.Duration("window", base::kMinute * 5, "a node heard from within this is online");
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  // An interrupt or terminate ends the sampler after the sample in hand, with exit 0.
  stopSignals stop(base::Background());
  // Every fetch enrols again, so a sampler that runs for months outlives its certificate.
  const presenceFetch fetch = [&s](const base::Context& ctx, PresenceView& view) -> base::Result<void> {
    nlohmann::ordered_json answer;
    if (auto ok = operatorGet(ctx, s, "/v1/presence", &answer); !ok) return ok;
    base::json::Reader r(answer);
    r.read(view);
    return r.status();
  };
  if (auto ok = presenceLog(stop.context(), fetch, folder, every, window); !ok) {
    base::log::Error("presence", {{"err", ok.error()}});
    return 1;
  }
  return 0;
}

}  // namespace garnock
