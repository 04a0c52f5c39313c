// The versions a model-address recommendation weighs (picks), its answer, and how one pick
// is planned on this computer: the fit planner's answer for the pick's versions, with the
// planner's English reasons shown in Chinese.
//
//   client::urlPick p{.Repo = "Qwen/Qwen3-8B-GGUF", .Source = "hf"};
//   client::fitPick(p, client::planMachine(profile), versions);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/gpu/machine.h"
#include "fit/machine.h"
#include "fit/model.h"

namespace client {

struct urlPick {
  std::string Name{};
  std::string Repo{};
  std::string Source{};
  std::string Size{};
  std::string Quant{};
  int64_t Bytes = 0;
  bool Dealigned = false;
  bool Submitted = false;
  int64_t Downloads = 0;
  std::string DlSpan{};
  bool Fits = false;
  std::string Backend{};
  int64_t Ctx = 0;
  double TokS = 0;
  std::string Why{};
  bool FineTune = false;
  double quality = 0;  // ranking only, never written
};

struct urlResult {
  std::string Input{};
  std::string Base{};
  std::optional<urlPick> Submitted{};
  std::optional<urlPick> Best{};
  std::optional<urlPick> BestDealigned{};
  std::vector<urlPick> Others{};
  std::vector<std::string> Notes{};
};

nlohmann::ordered_json ToJSON(const urlPick& p);
nlohmann::ordered_json ToJSON(const urlResult& r);

void fitPick(urlPick& p, const fit::Machine& m, const std::vector<fit::Model>& models);
std::string zhFitReason(const std::string& reason);
fit::Machine planMachine(const MachineProfile& profile);

}  // namespace client
