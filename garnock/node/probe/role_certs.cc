/*
 * Derives what a node can claim from its probe results. Working backends yield role certificates
 * and, through their devices, the facts that select a hardware class; the first facts entry alone
 * decides that class. Described engines can later add roles that the certificates in the
 * Descriptor lack, limited to what the class allows. Input order matters throughout, since the
 * first claim to a role wins.
 */
#include "garnock/node/probe/role_certs.h"

#include <set>

#include "fit/inventory.h"
#include "fit/manifest.h"
#include "garnock/node/probe/run.h"

namespace garnock {

std::vector<RoleCert> certifyRoles(const std::vector<BackendStatus>& backends, base::Time at) {
  std::vector<RoleCert> out;
  std::set<std::string> taken;
  // The insert fails for a role already taken, so later backends can't replace it, even with
  // better rates.
  auto add = [&](RoleCert c) {
    if (!taken.insert(c.Role).second) return;
    c.At = at;
    out.push_back(std::move(c));
  };
  for (const BackendStatus& b : backends) {
    if (b.Status != "ok" || !b.Bench) continue;
    const BenchResult& r = *b.Bench;
    if (b.Kind.empty()) {
      add({.Role = "chat", .State = "ok", .Runtime = "llama.cpp", .Backend = r.Backend, .TokS = r.GenerateTokS,
           .PromptS = r.PromptTokS});
      // The benchmark measures text generation, so embedding is only derived from it and carries
      // the prompt rate but no generation rate.
      add({.Role = "embedding", .State = "derived", .Runtime = "llama.cpp", .Backend = r.Backend,
           .PromptS = r.PromptTokS});
    } else if (b.Kind == "sdcpp") {
      add({.Role = "image", .State = "ok", .Runtime = "sd.cpp", .Backend = r.Backend});
      add({.Role = "video", .State = "derived", .Runtime = "sd.cpp", .Backend = r.Backend});
    } else if (b.Kind == "comfyui") {
      add({.Role = "image", .State = "derived", .Runtime = "comfyui", .Backend = r.Backend});
      add({.Role = "video", .State = "derived", .Runtime = "comfyui", .Backend = r.Backend});
    }
  }
  return out;
}

std::pair<std::string, std::vector<fit::HWFacts>> classOf(const std::vector<BackendStatus>& backends,
                                                           const nvidiaReader& reader) {
  bool cuda = false;
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<fit::HWFacts> own;
  for (const BackendStatus& b : backends) {
    if (b.Status != "ok" || !b.Kind.empty()) continue;
    for (const Device& d : b.Devices) {
      // CUDA devices only raise a flag, since the reader describes those cards. However many are
      // listed, it is asked once.
      if (d.Backend == "CUDA") {
        cuda = true;
        continue;
      }
      // Two builds on one machine list the same card, such as "Vulkan0" twice; the pair of ID and
      // name keeps it from being counted again.
      if (!seen.insert({d.ID, d.Name}).second) continue;
      fit::HWFacts f{.Name = d.Name, .TotalB = d.TotalMB * 1048576};
      if (d.Backend == "MTL") {
        f.Unified = true;
        f.Vendor = "apple";
      }
      own.push_back(std::move(f));
    }
  }
  std::vector<fit::HWFacts> facts;
  // The reader's cards go in front, so they decide the class when there are any. If it returns
  // none, the other devices decide, and without those the class is "cpu".
  if (cuda && reader) facts = reader();
  facts.insert(facts.end(), own.begin(), own.end());
  if (facts.empty()) return {"cpu", {}};
  return {fit::DefaultManifest().Classify(facts.front()).ID, facts};
}

std::vector<RoleCert> specRoles(const std::map<std::string, fit::EngineSpec>& specs,
                                const std::vector<fit::BuildSpec>& builds, const std::vector<fit::Class>& classes,
                                const Descriptor& d, base::Time at) {
  if (specs.empty()) return {};
  const fit::HWFacts facts = d.Facts.empty() ? fit::HWFacts{.Vendor = "cpu"} : d.Facts.front();
  const fit::Manifest m{.Builds = builds, .Classes = classes};
  std::set<std::string, std::less<>> allowed;
  for (const fit::RoleDecision& r : m.RoleSet(m.Classify(facts), facts, "public")) {
    if (r.Allowed) allowed.insert(r.Role);
  }
  // Seeded with the roles already certified, then extended by each engine, so the lowest ID wins a
  // role that two engines list.
  std::set<std::string, std::less<>> taken;
  for (const RoleCert& c : d.Roles) taken.insert(c.Role);
  std::vector<RoleCert> out;
  // The map is ordered by ID, byte for byte.
  for (const auto& [id, spec] : specs) {
    for (const std::string& role : spec.Roles) {
      if (!allowed.contains(role) || !taken.insert(role).second) continue;
      out.push_back({.Role = role, .State = "derived", .Runtime = id, .Backend = "described", .At = at});
    }
  }
  return out;
}

std::vector<fit::HWFacts> readNvidia() {
  // The queries are tried in order until one yields cards; a failed run or an answer without cards
  // moves on to the next. The background context means a cancelled probe doesn't stop this, only
  // the time limit in run does.
  for (const fit::SMIFields& fields : fit::InventoryQueries()) {
    RunOutput r = run(base::Background(), false, "nvidia-smi", fit::SMIArgs(fields));
    if (r.err) continue;
    auto gpus = fit::ParseNvidiaSMI(r.output, fields);
    if (!gpus.empty()) return gpus;
  }
  return {};
}

}  // namespace garnock
