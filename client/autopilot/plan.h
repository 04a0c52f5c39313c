// The autopilot's plan for this computer: its hardware tier, the folder where models should
// live, the models to keep ready for chat, code and embeddings within the disk budget, the
// model files that should leave the system volume, and what the clean-up could free. It
// only reads: nothing is downloaded, moved or deleted, and the clean-up runs as a dry run.
//
//   auto plan = client::BuildAutopilotPlan(dataDir, client::ProbeVolumes(), installed, nullptr,
//                                          client::CollectMachine(), cfg);
//   print(plan.Summary);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/autopilot/disk.h"
#include "client/gpu/machine.h"
#include "client/models/local_model.h"
#include "client/models/storage.h"

namespace client {

struct AutopilotModelRec {
  std::string Use{};  // "chat", "code" or "embedding"
  std::string Name{};
  int64_t SizeBytes = 0;
  bool Installed = false;
  std::string TargetDir{};
  std::string Reason{};

  nlohmann::ordered_json ToJSON() const;
};

struct MigrationRecommendation {
  std::string ModelName{};
  std::string SrcPath{};
  std::string DstDir{};
  int64_t SizeBytes = 0;
  std::string Reason{};

  nlohmann::ordered_json ToJSON() const;
};

struct AutopilotPlan {
  std::string Mode{};
  std::string HardwareTier{};
  bool CloudFirst = false;
  std::string BestVault{};
  VaultDecision Decision{};
  std::vector<AutopilotModelRec> Models{};
  int64_t TotalModelBytes = 0;
  std::vector<MigrationRecommendation> Migrations{};
  GCReport GCPreview{};
  std::string Summary{};

  nlohmann::ordered_json ToJSON() const;
};

// Never fails; what cannot be known leaves its members empty.
AutopilotPlan BuildAutopilotPlan(const std::string& dataDir, const std::vector<VolumeInfo>& volumes,
                                 const std::vector<LocalModel>& installed, ActiveModels active,
                                 const MachineProfile& machine, const AutopilotConfig& settings);

}  // namespace client
