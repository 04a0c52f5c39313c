// The local models the user offers to the network, as the list the first node is given in
// "own-models.json", and whether sharing runs for them alone.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/sharing/contrib.h"

namespace client {
namespace {

// ^[a-z0-9][a-z0-9._:-]{0,63}$
bool offerableName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

bool listed(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

// Returns the first reason found, or an empty string when the model can be offered. The missing
// digest is tested last because it is the one reason that passes with waiting, so a model refused
// for its format or name is not told to try later.
std::string ownWhyNot(const LocalModel& m) {
  if (!m.Engine.empty() || !lowerASCII(m.File).ends_with(".gguf")) return "只支持 GGUF 模型";
  if (!m.MMProj.empty()) return "带图像的模型暂不支持";
  if (!offerableName(m.Name)) return "模型名只能用小写字母、数字和 . _ : -";
  if (m.SHA256.empty()) return "正在计算文件校验值，稍后再试";
  return "";
}

std::vector<ownEntry> ownEntries(const std::vector<LocalModel>& models, const Config& cfg) {
  std::vector<ownEntry> out;
  for (const LocalModel& m : models) {
    // The result follows the order of the local models, not of the configuration, and a configured
    // name with no local model adds nothing.
    if (!listed(cfg.OwnModels, m.Name) || !ownWhyNot(m).empty()) continue;
    ownEntry e{.Name = m.Name, .Path = m.File, .SHA256 = m.SHA256};
    // With sharing off the entry stays in the list but is not marked shared.
    e.Shared = sharing(cfg) && listed(cfg.SharedModels, m.Name);
    if (auto it = cfg.ModelDiscounts.find(m.Name); it != cfg.ModelDiscounts.end()) e.Discount = it->second;
    out.push_back(e);
  }
  return out;
}

// The bytes "own-models.json" would hold now; empty when there is nothing to offer.
std::string Manager::ownBytes(const Config& cfg) const {
  if (cfg.OwnModels.empty() || !LocalModels) return "";
  const std::vector<ownEntry> entries = ownEntries(LocalModels(), cfg);
  if (entries.empty()) return "";
  // The ordered type keeps keys as inserted, so equal entries give equal bytes, which ownChanged
  // relies on.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ownEntry& e : entries) {
    nlohmann::ordered_json j{{"name", e.Name}, {"path", e.Path}, {"sha256", e.SHA256}};
    if (e.Shared) j["shared"] = true;
    if (e.Discount != 0) j["discount"] = e.Discount;
    list.push_back(j);
  }
  return list.dump(2);
}

std::string Manager::writeOwnModels(const Config& cfg) {
  const std::string bytes = ownBytes(cfg);
  const std::string path = base::fs::Join(dir_, "own-models.json");
  if (bytes.empty() || !base::fs::WriteAtomic(path, bytes, 0600)) {
    // Clearing the signature after a failed write makes ownChanged report true while there is
    // still something to offer.
    ownSig_.clear();
    return "";
  }
  ownSig_ = bytes;
  return path;
}

bool Manager::ownChanged(const Config& cfg) const { return ownBytes(cfg) != ownSig_; }

bool Manager::ownOnly(const Config& cfg) const {
  // True only with sharing off and at least one listed model that passes ownWhyNot.
  if (sharing(cfg) || cfg.OwnModels.empty() || !LocalModels) return false;
  return !ownEntries(LocalModels(), cfg).empty();
}

}  // namespace client
