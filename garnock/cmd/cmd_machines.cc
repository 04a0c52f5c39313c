// `garnock machines`: how the GPU memory of each machine is used; CPU-only machines say so.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/flag.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "garnock/cmd/printf.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"

namespace garnock {

namespace {

struct machineRow {
  std::string Machine;
  std::vector<std::string> Nodes;
  int64_t TotalMiB = 0, PlacedMiB = 0, FreeMiB = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("machine", Machine);
    r.get("nodes", Nodes);
    r.get("total_mib", TotalMiB);
    r.get("placed_mib", PlacedMiB);
    r.get("free_mib", FreeMiB);
  }
};

}  // namespace

int cmdMachines(const Args& args) {
  base::flag::FlagSet fs("machines", base::flag::ErrorPolicy::kExitOnError);
  operatorSettings s;
  operatorFlags(fs, s, false);
  (void)fs.Parse(args);
  if (s.ca.empty()) usage();

  nlohmann::ordered_json answer;
  if (auto ok = operatorGet(base::Background(), s, "/v1/machines", &answer); !ok) {
    return operatorFailed("machines", ok.error());
  }
  std::vector<machineRow> rows;
  base::json::Reader r(answer);
  r.read(rows);
  if (auto ok = r.status(); !ok) return operatorFailed("machines", ok.error());
  for (const machineRow& m : rows) {
    // A machine without GPU memory runs CPU models only; its "free" would be the negative
    // reserve, which reads like an overfull GPU.
    if (m.TotalMiB <= 0) {
      Printf("%-16s %-52s  %s\n", {m.Machine, "cpu only (no GPU memory)", fmt::format("{}", fmt::join(m.Nodes, ", "))});
      continue;
    }
    Printf("%-16s total %6.1f GiB  placed %6.1f GiB  free %6.1f GiB  %s\n",
           {m.Machine, double(m.TotalMiB) / 1024, double(m.PlacedMiB) / 1024, double(m.FreeMiB) / 1024,
            fmt::format("{}", fmt::join(m.Nodes, ", "))});
  }
  return 0;
}

}  // namespace garnock
