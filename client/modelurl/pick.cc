/*
 * Plans one pick on a machine and writes picks and results as JSON. planMachine turns a machine
 * profile into the planner's form; fitPick hands that and the pick's versions to fit::Choose, then
 * copies back either the chosen plan or a Chinese reason made by zhFitReason. fitPick changes the
 * pick in place and reads its Source and Repo, so these must be set before the call.
 */
#include "client/modelurl/pick.h"

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "client/modelurl/hf_api.h"
#include "client/pull/endpoints.h"
#include "fit/plan.h"

namespace client {

// Zero, false and empty values are left out, except for name, repo, source, dealigned and fits,
// which are written whatever they hold.
nlohmann::ordered_json ToJSON(const urlPick& p) {
  nlohmann::ordered_json o;
  o["name"] = p.Name;
  o["repo"] = p.Repo;
  o["source"] = p.Source;
  if (!p.Size.empty()) o["size_label"] = p.Size;
  if (!p.Quant.empty()) o["quant"] = p.Quant;
  if (p.Bytes != 0) o["bytes"] = p.Bytes;
  o["dealigned"] = p.Dealigned;
  if (p.Submitted) o["submitted"] = true;
  if (p.Downloads != 0) o["downloads"] = p.Downloads;
  if (!p.DlSpan.empty()) o["downloads_span"] = p.DlSpan;
  o["fits"] = p.Fits;
  if (!p.Backend.empty()) o["backend"] = p.Backend;
  if (p.Ctx != 0) o["ctx"] = p.Ctx;
  if (p.TokS != 0) o["tok_s"] = p.TokS;
  if (!p.Why.empty()) o["why"] = p.Why;
  if (p.FineTune) o["fine_tune"] = true;
  return o;
}

nlohmann::ordered_json ToJSON(const urlResult& r) {
  nlohmann::ordered_json o;
  o["input"] = r.Input;
  o["base"] = r.Base;
  if (r.Submitted) o["submitted"] = ToJSON(*r.Submitted);
  if (r.Best) o["best"] = ToJSON(*r.Best);
  if (r.BestDealigned) o["best_dealigned"] = ToJSON(*r.BestDealigned);
  o["others"] = nlohmann::ordered_json::array();
  for (const urlPick& p : r.Others) o["others"].push_back(ToJSON(p));
  if (!r.Notes.empty()) o["notes"] = r.Notes;
  return o;
}

// The patterns are anchored at both ends, so the replacement swaps the whole text. A reason that
// matches no row comes back in English.
std::string zhFitReason(const std::string& reason) {
  struct row {
    const char* pattern;
    const char* zh;  // RE2 rewrite: \1 for the first group
  };
  static const row rows[] = {
      {R"(^fits, but about (\d+) tokens/s is below the (\d+) the interactive floor asks$)",
       R"(放得下，但每秒约 \1 字，低于聊天要的 \2 字)"},
      {R"(^needs ([\d.]+) GiB of accelerator memory at (\d+) context, ([\d.]+) GiB available$)",
       R"(要 \1 GB 显存（上下文 \2），只有 \3 GB)"},
      {R"(^(\S+) is below the quality floor for automatic choice$)", R"(\1 量化太狠，质量不够)"},
      {R"(^the header is incomplete.*$)", "文件头不完整"},
      {R"(^(\S+) ranks higher .*$)", R"(\1 更好)"},
      {R"(^does not fit$)", "放不下"},
  };
  // Compiled once and in row order, since the loop pairs compiled[i] with rows[i].
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const row& r : rows) out.push_back(std::make_unique<RE2>(r.pattern));
    return out;
  }();
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (!RE2::PartialMatch(reason, *compiled[i])) continue;
    std::string out = reason;
    RE2::GlobalReplace(&out, *compiled[i], rows[i].zh);
    return out;
  }
  return reason;
}

void fitPick(urlPick& p, const fit::Machine& m, const std::vector<fit::Model>& models) {
  if (models.empty()) {
    p.Why = "没有能用的 GGUF 文件";
    return;
  }
  fit::Requirements req = fit::DefaultRequirements();
  req.Slots = 1;
  req.KVTypes = {"f16", "q8_0"};
  const fit::Choice c = fit::Choose(m, models, req);
  if (c.Plan) {
    const fit::Plan& plan = *c.Plan;
    p.Fits = true;
    p.Backend = plan.Backend;
    p.Ctx = plan.Ctx;
    p.TokS = plan.DecodeTokS;
    // Rounding makes near-equal plans tie: 1.236 and 1.241 both become 1.24, and rankPicks then
    // decides by downloads.
    p.quality = std::round(plan.Quality * 100) / 100;  // std::round takes halves away from zero
    p.Quant = modelQuant(plan.Model);
    p.Bytes = plan.Model.SizeBytes + plan.Model.MmprojB;
    if (p.Source == "hf") p.Name = endpointsForPulls().hfShortHost + "/" + p.Repo + ":" + p.Quant;
    return;
  }
  p.Why = "这台电脑放不下或太慢";
  if (!c.Rejected.empty()) {
    // Starts from the last rejection, then prefers the last one that is not about the quality
    // floor. If a memory shortage is followed by a floor rejection, the shortage is shown.
    const std::string* reason = &c.Rejected.back().Reason;
    for (auto it = c.Rejected.rbegin(); it != c.Rejected.rend(); ++it) {
      if (it->Reason.find("quality floor") == std::string::npos) {
        reason = &it->Reason;
        break;
      }
    }
    p.Why += "（" + zhFitReason(*reason) + "）";
  }
  // Without a plan the pick still shows the quantisation and size of its smallest version. front()
  // is valid because an empty list returned at the top. MmprojB is added to the size shown but
  // plays no part in the comparison.
  const fit::Model* smallest = &models.front();
  for (const fit::Model& v : models) {
    if (v.SizeBytes < smallest->SizeBytes) smallest = &v;
  }
  p.Quant = modelQuant(*smallest);
  p.Bytes = smallest->SizeBytes + smallest->MmprojB;
}

fit::Machine planMachine(const MachineProfile& profile) {
  fit::Machine m;
  for (const MachineGPU& g : profile.GPUs) {
    fit::Device d{.Name = g.Name};
    d.Unified = g.Unified;
    if (g.Vendor == "apple") {
      d.Backend = "metal";
      d.Unified = true;
    } else if (g.Vendor == "nvidia") {
      d.Backend = "cuda";
    } else {
      d.Backend = "vulkan";
    }
    // Free memory is set to the device's total. Multiplying as double before the cast keeps the
    // half of 23.5 GiB.
    d.TotalB = d.FreeB = int64_t(g.TotalGiB * double(fit::kGiB));
    m.Devices.push_back(std::move(d));
  }
  m.RAMFreeB = int64_t(profile.RAMGiB * double(fit::kGiB));
  return m;
}

}  // namespace client
