// Recommendations of library models for this computer.
#include "client/pick/recommend.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/pull/library.h"

namespace client {
namespace {

// The lead a score needs to replace the current best. It keeps rounding noise from deciding
// between equal models, so the first in candidate order stays, and it keeps a score of 0 from ever
// winning.
constexpr double kBeat = 0.000000001;
// A specialist must beat the general model at its use by this factor to be worth a
// download of its own.
constexpr double kSpecialist = 1.05;

// The last label is the fallback for every other use. recommendLocal asks only for uses other than
// embedding.
std::string useLabel(const std::string& use) {
  if (use == "chat") return "对话";
  if (use == "code") return "写代码";
  if (use == "vision") return "看图";
  return "向量检索";
}

// A model without a shape gets 0, which makes its whole score 0 and so keeps it from being chosen.
double genOf(const std::string& name) {
  auto s = libShapes().find(name);
  return s == libShapes().end() ? 0 : s->second.Gen;
}

// A product, so a 0 in any factor rules the model out. With factor 1.15, Gen 0.92 and a plan
// quality of 1, a score would be 1.058.
double baseScore(const std::string& name, const std::string& use, const fit::Plan& plan) {
  auto row = libraryModels().find(name);
  if (row == libraryModels().end()) return 0;
  return useFactor(name, use, row->second) * plan.Quality * genOf(name);
}

struct best {
  std::string name;
  double score = 0;
};

// One recommendation's working state.
struct picker {
  // Both functions are held by reference, so they must outlive the picker; recommendLocal passes
  // its own parameters.
  const HereFunc& here;
  const SpeedFunc& speed;
  std::vector<std::string> candidates;
  std::map<std::string, fit::Plan> plans;
  pickResult out;

  // Returns the highest-scoring candidate that has a plan on this machine, or an empty name when
  // none has one or none scores above 0.
  best search(const fit::Machine& m, const std::string& use,
              const std::function<double(const std::string&, const fit::Plan&)>& score) {
    best b;
    for (const std::string& name : candidates) {
      auto plan = planOne(m, name, libSpeed(speed, name), use);
      if (!plan) continue;
      const double s = score(name, *plan);
      if (s > b.score + kBeat) {
        b = {name, s};
        // Kept for each model that takes the lead, the final winner included; add and
        // recommendLocal rely on this when they look the plan up with at().
        plans[name] = *plan;
      }
    }
    return b;
  }

  // Lists a model once however many uses it serves. A repeated name only gains the use, so its
  // plan, its resident flag and its share of the download stay as first added. The name must have
  // won a search before.
  void add(const std::string& name, const std::string& use, bool resident) {
    for (pickModel& m : out.Models) {
      if (m.Name == name) {
        m.Uses.push_back(use);
        return;
      }
    }
    const fit::Plan& plan = plans.at(name);
    pickModel m{.Name = name, .Uses = {use}, .Resident = resident, .Backend = plan.Backend, .Ctx = plan.Ctx};
    // Cuts to one decimal: 42.37 becomes 423.7, then 423, then 42.3.
    m.TokS = std::trunc(plan.DecodeTokS * 10) / 10;
    if (auto row = libraryModels().find(name); row != libraryModels().end()) {
      m.Size = row->second.Size + (row->second.MMProj ? row->second.MMProj->Size : 0);
    }
    // An empty function counts as not on this computer; calling it would throw.
    m.Here = here ? here(name) : false;
    if (!m.Here) out.DownloadB += m.Size;
    out.Models.push_back(std::move(m));
  }
};

}  // namespace

bool specialistWins(double specialist, double general) { return specialist > kSpecialist * general; }

const std::vector<std::string>& localUses() {
  static const std::vector<std::string> uses = {"chat", "code", "vision", "embedding"};
  return uses;
}

fit::Machine pickMachine(const MachineProfile& p) {
  fit::Machine m;
  for (const MachineGPU& g : p.GPUs) {
    fit::Device d{.Name = g.Name};
    // The vendor words are lower case; anything else is taken for a Vulkan device.
    if (g.Vendor == "apple") {
      d.Backend = "metal";
      // Set whatever the profile says, while the other vendors take the profile's flag.
      d.Unified = true;
    } else {
      d.Backend = g.Vendor == "nvidia" ? "cuda" : "vulkan";
      d.Unified = g.Unified;
    }
    d.TotalB = d.FreeB = static_cast<int64_t>(g.TotalGiB * static_cast<double>(fit::kGiB));
    m.Devices.push_back(d);
  }
  m.RAMFreeB = static_cast<int64_t>(p.RAMGiB * static_cast<double>(fit::kGiB));
  return m;
}

pickResult recommendLocal(const MachineProfile& p, const HereFunc& here, const std::vector<std::string>& uses,
                          const SpeedFunc& speed) {
  picker pk{.here = here, .speed = speed, .candidates = {}, .plans = {}, .out = {}};
  const std::set<std::string> asked(uses.begin(), uses.end());
  // Walking the fixed list instead of the request drops unknown names and duplicates and gives a
  // stable order.
  for (const std::string& u : localUses()) {
    if (asked.contains(u)) pk.out.Uses.push_back(u);
  }
  for (const auto& [name, row] : libraryModels()) pk.candidates.push_back(name);
  // The order matters: among equal scores search keeps the first candidate, so ties go to the name
  // that sorts first.
  std::sort(pk.candidates.begin(), pk.candidates.end());

  fit::Machine m = pickMachine(p);
  auto base = [](const std::string& use) {
    return [use](const std::string& name, const fit::Plan& plan) { return baseScore(name, use, plan); };
  };

  if (asked.contains("embedding")) {
    best e = pk.search(m, "embedding", base("embedding"));
    if (!e.name.empty()) {
      pk.add(e.name, "embedding", true);
      pk.out.PerUse["embedding"] = e.name;
      // Later searches see only what the embedding model leaves, so the general model is planned
      // to run beside it.
      m = without(m, pk.plans.at(e.name));
    } else {
      pk.out.Notes.push_back("内存不够放向量模型");
    }
  }

  std::vector<std::string> others;
  for (const std::string& u : pk.out.Uses) {
    if (u != "embedding") others.push_back(u);
  }
  if (others.empty()) return pk.out;

  std::map<std::string, best> specialist;
  // Specialists are searched before the general model, because its score depends on theirs. They
  // see the same machine as the general model, with no memory set aside for each other.
  for (const char* use : {"code", "vision"}) {
    if (asked.contains(use)) specialist[use] = pk.search(m, use, base(use));
  }
  auto specialistScore = [&](const std::string& use) {
    auto it = specialist.find(use);
    return it == specialist.end() ? 0.0 : it->second.score;
  };

  best general = pk.search(m, "chat", [&](const std::string& name, const fit::Plan& plan) {
    double sum = 0;
    for (const std::string& use : others) {
      // A use that a specialist would take over anyway should not count against a general model,
      // so each use is worth at least the specialist's score divided by 1.05. With a specialist at
      // 1.05, a candidate scoring 0.7 counts as 1.0 and one scoring 1.02 keeps its 1.02. Chat has
      // no specialist, so there the model's own score stands.
      sum += std::max(baseScore(name, use, plan), specialistScore(use) / kSpecialist);
    }
    return sum;
  });
  if (general.name.empty()) {
    pk.out.Notes.push_back("这台电脑的内存放不下够快的对话模型，建议用共享网络");
    // An embedding model chosen earlier stays in the result.
    return pk.out;
  }

  // The general search ran last, so this is the winner's chat plan, the one its sum was worked out
  // with.
  const fit::Plan generalPlan = pk.plans.at(general.name);
  for (const std::string& use : others) {
    const double f = baseScore(general.name, use, generalPlan);
    if (use == "code" || use == "vision") {
      const best& s = specialist[use];
      // The name check keeps the general model from being added as its own specialist, which would
      // mark it as not resident.
      if (!s.name.empty() && s.name != general.name && specialistWins(s.score, f)) {
        pk.add(s.name, use, false);
        pk.out.PerUse[use] = s.name;
        continue;
      }
    }
    if (f > 0) {
      pk.add(general.name, use, true);
      pk.out.PerUse[use] = general.name;
    } else {
      pk.out.Notes.push_back(fmt::format("没有能在这台电脑上做{}的模型", useLabel(use)));
    }
  }
  // A specialist can be added before the general model, as when code goes to one and vision to the
  // other with no chat asked for. Sorting stably moves the resident models forward and otherwise
  // keeps the order of uses.
  std::stable_sort(pk.out.Models.begin(), pk.out.Models.end(),
                   [](const pickModel& a, const pickModel& b) { return a.Resident && !b.Resident; });
  return pk.out;
}

nlohmann::ordered_json ToJSON(const pickModel& m) {
  nlohmann::ordered_json j;
  j["name"] = m.Name;
  j["uses"] = m.Uses.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(m.Uses);
  j["resident"] = m.Resident;
  j["backend"] = m.Backend;
  j["ctx"] = m.Ctx;
  // 0 means no speed is known, so the key is left out rather than sent as 0.
  if (m.TokS != 0) j["tok_s"] = m.TokS;
  j["size"] = m.Size;
  j["here"] = m.Here;
  return j;
}

nlohmann::ordered_json ToJSON(const pickResult& r) {
  nlohmann::ordered_json j;
  j["uses"] = r.Uses.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Uses);
  if (r.Models.empty()) {
    j["models"] = nullptr;
  } else {
    j["models"] = nlohmann::ordered_json::array();
    for (const pickModel& m : r.Models) j["models"].push_back(ToJSON(m));
  }
  // Created up front so that it is written as {} and not null when no use is served.
  j["per_use"] = nlohmann::ordered_json::object();
  for (const auto& [use, name] : r.PerUse) j["per_use"][use] = name;
  j["download_bytes"] = r.DownloadB;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  return j;
}

}  // namespace client
