/*
 * Turns the runner's models and engine processes into JSON, joining three sources: the runner for
 * state and speed, the gateway catalog for the name to show, and the model file's header for
 * details and capabilities. The name depends on the catalog, so localEntries takes one from its
 * caller while localLoaded fetches its own, once for the whole list. A router without a runner
 * gives an empty array, and an unreadable header gives defaults.
 */
#include "client/api/views.h"

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "client/models/gguf.h"

namespace client {

nlohmann::ordered_json localEntries(Router& router, const Catalog& cat) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!router.runner) return out;
  const bool ready = router.runner->EngineReady();
  for (const LocalModel& m : router.runner->Models()) {
    nlohmann::ordered_json e;
    e["id"] = router.listedName(m, cat);
    e["object"] = "model";
    e["owned_by"] = "local";
    e["local"] = true;
    e["ready"] = ready;
    e["size"] = m.Size;
    e["source"] = m.Source;
    if (!m.SHA256.empty()) e["sha256"] = m.SHA256;
    // A speed of 0 means none is known, and then both fields are left out. Exactly 8 is not slow.
    if (const double tps = router.runner->Speed(m.Name); tps > 0) {
      e["tps"] = tps;
      e["slow"] = tps < 8;
    }
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json localLoaded(Router& router) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!router.runner) return out;
  const Catalog cat = router.catalog();
  for (const LoadedProc& p : router.runner->Loaded()) {
    // A process can outlive its model's place in the list; without the model there is no size,
    // digest or name to show.
    auto m = router.runner->Lookup(p.Model);
    if (!m) continue;
    const std::string name = router.listedName(*m, cat);
    // Kept loaded without end: shown a century ahead, as Ollama's clients expect a time.
    const base::Time expires = p.Expires.IsZero() ? base::SystemClock().Now() + base::kHour * (24 * 365 * 100) : p.Expires;
    out.push_back(nlohmann::ordered_json{{"name", name},
                                         {"model", name},
                                         {"size", m->Size},
                                         {"digest", m->SHA256},
                                         {"details", localDetails(*m)},
                                         {"expires_at", expires.Truncate(base::kSecond).RFC3339()},
                                         {"size_vram", 0},
                                         {"context_length", p.Ctx}});
  }
  return out;
}

nlohmann::ordered_json localDetails(const LocalModel& m) {
  // These defaults are the full answer when the header cannot be read, so clients find the same
  // keys either way.
  nlohmann::ordered_json d{{"parent_model", ""}, {"format", "gguf"},          {"family", ""},
                           {"families", nullptr}, {"parameter_size", ""}, {"quantization_level", ""}};
  auto info = ggufOf(m);
  if (!info) return d;
  d["family"] = info->Arch;
  d["families"] = nlohmann::ordered_json::array({info->Arch});
  d["parameter_size"] = info->SizeLabel;
  d["quantization_level"] = ggufFileTypeName(info->FileType);
  return d;
}

nlohmann::ordered_json localCapabilities(const LocalModel& m) {
  auto info = ggufOf(m);
  if (!info) return nlohmann::ordered_json::array({"completion"});
  // A pooling model offers embeddings alone, so its template is not looked at.
  if (info->Pooling > 0) return nlohmann::ordered_json::array({"embedding"});
  nlohmann::ordered_json caps = nlohmann::ordered_json::array({"completion"});
  // A plain substring search: "{% if tools %}" contains "tool", and "<think>" contains "think".
  if (info->ChatTemplate.find("tool") != std::string::npos) caps.push_back("tools");
  if (info->ChatTemplate.find("think") != std::string::npos) caps.push_back("thinking");
  if (!m.MMProj.empty()) caps.push_back("vision");
  return caps;
}

}  // namespace client
