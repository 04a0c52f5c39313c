// The model page's routes: the overview of local models, the library and the
// recommendation ("GET /api/localmodels"), the harness switch ("POST /api/localharness")
// and the offer of a local model to the network ("POST /api/ownmodel").
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "base/strings.h"
#include "client/api/views.h"
#include "client/harness/harness_switch.h"
#include "client/helpers/local_asr.h"
#include "client/models/ollama.h"
#include "client/models/pulled.h"
#include "client/pages/routes.h"
#include "client/pick/recommend.h"
#include "client/pull/library.h"
#include "client/speech/speech_kit.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using ojson = nlohmann::ordered_json;

// A longer body makes readSwitch fail, which the switch routes answer with 400.
constexpr int64_t kSwitchBodyLimit = 4096;
// Bounds the wait for an Ollama that does not reply, so the overview is held up by this probe for
// about two seconds at most.
constexpr base::Duration kMLXProbeLimit = base::kSecond * 2;

// These routes answer errors as a flat {"error": text}.
void flatErr(ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status, ojson{{"error", std::string(text)}});
}

// The switch routes' body: "model" and "on", and what else the route reads.
struct switchBody {
  std::string model;
  bool on = false;
  // Optional, so that ownModelSet can tell "not sent", which keeps the saved setting, from false.
  std::optional<bool> shared;
  std::optional<double> discount;
};

// Every failure, from an oversized body to a member of the wrong type or an empty model name,
// gives nullopt, so callers have one error text for all of them. Unknown members are ignored.
std::optional<switchBody> readSwitch(Request& r) {
  auto text = r.ReadBody(kSwitchBodyLimit);
  if (!text) return std::nullopt;
  const nlohmann::json j = base::json::ParseLoose(*text);
  if (!j.is_object()) return std::nullopt;
  switchBody b;
  // Treats null like a missing member. The pointer leads into j and is good only while j lives.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = field("model")) {
    if (!v->is_string()) return std::nullopt;
    b.model = v->get<std::string>();
  }
  if (auto* v = field("on")) {
    if (!v->is_boolean()) return std::nullopt;
    b.on = v->get<bool>();
  }
  if (auto* v = field("shared")) {
    if (!v->is_boolean()) return std::nullopt;
    b.shared = v->get<bool>();
  }
  if (auto* v = field("discount")) {
    if (!v->is_number()) return std::nullopt;
    b.discount = v->get<double>();
  }
  if (b.model.empty()) return std::nullopt;
  return b;
}

// The first local model whose listed or plain name is exactly `name`.
std::optional<LocalModel> findListed(Server& s, const std::string& name) {
  // One catalog serves the whole search, so all names are compared against the same listing.
  const Catalog cat = s.router->catalog();
  for (const LocalModel& m : s.Local->Models()) {
    if (m.Name == name || s.router->listedName(m, cat) == name) return m;
  }
  return std::nullopt;
}

// Removes every copy of the name. Callers erase before they push_back, so switching on twice still
// leaves a single entry.
void eraseAll(std::vector<std::string>& names, const std::string& name) {
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Checks come first, then one store update, then the sharing manager. The request may name the
// model by its listed name, such as "local/x", but the settings are kept under the plain name,
// here "x".
void ownModelSet(Server& s, ResponseWriter& w, Request& r) {
  auto b = readSwitch(r);
  if (!b) return flatErr(w, 400, "model needed");
  // Checked whether the switch goes on or off: 0.5 and 1 pass, 0 and 1.5 are refused.
  if (b->discount && (*b->discount <= 0 || *b->discount > 1)) {
    return flatErr(w, 400, "discount must be above 0 and at most 1");
  }
  if (!s.Local) return flatErr(w, 404, "no local models");
  auto m = findListed(s, b->model);
  if (!m) return flatErr(w, 404, "no such model");
  // Only switching on is checked, so a model that has since become unfit can still be withdrawn.
  if (b->on) {
    if (std::string why = ownWhyNot(*m); !why.empty()) return flatErr(w, 409, why);
  }
  const std::string& name = m->Name;
  auto saved = s.store.Update([&](Config& c) {
    eraseAll(c.OwnModels, name);
    if (b->on) c.OwnModels.push_back(name);
    // Entered when "shared" was sent or the offer is withdrawn. With "on" true the first must
    // hold, which is why reading *b->shared below is sound. With "on" alone the block is skipped
    // and the saved choice stays.
    if (b->shared || !b->on) {
      eraseAll(c.SharedModels, name);
      if (b->on && *b->shared) c.SharedModels.push_back(name);
    }
    // Same pattern as for sharing. A discount of 1 is the full price, so it erases the entry and
    // stores none; 0.25 is stored as it is.
    if (b->discount || !b->on) {
      c.ModelDiscounts.erase(name);
      if (b->on && *b->discount < 1) c.ModelDiscounts[name] = *b->discount;
    }
  });
  if (!saved) return flatErr(w, 500, saved.error().message());
  // Comes after the save has succeeded, so a failed write leaves the sharing manager alone. There
  // may be no manager.
  if (s.contrib) s.contrib->Apply();
  // Read back rather than taken from the request, because a body with "on" alone must still answer
  // the sharing and discount kept from before. A discount of 0 in the answer means none is set.
  const Config cfg = s.store.Get();
  auto d = cfg.ModelDiscounts.find(name);
  writeJSON(w, 200,
            ojson{{"model", b->model},
                  {"own", b->on},
                  {"shared", contains(cfg.SharedModels, name)},
                  {"discount", d == cfg.ModelDiscounts.end() ? 0.0 : d->second}});
}

void localHarnessSet(Server& s, ResponseWriter& w, Request& r) {
  auto b = readSwitch(r);
  if (!b) return flatErr(w, 400, "model needed");
  if (!s.Local) return flatErr(w, 404, "no local models");
  auto m = findListed(s, b->model);
  if (!m) return flatErr(w, 404, "no such model");
  // The file keeps the "off" state, hence the negation. The profiles are loaded again for the
  // answer, so it shows the state after the change.
  if (auto done = setHarnessOff(s.store.Dir(), m->Name, !b->on); !done) return flatErr(w, 500, done.error().message());
  writeJSON(w, 200, harnessView(localProfiles(s.store.Dir()), *m));
}

ojson speechView(LocalSpeech& speech) {
  auto [installing, status] = speech.Status();
  ojson v{{"supported", speechRuntime() != nullptr}, {"installing", installing}, {"status", status}};
  // The kind's name prefixes its keys, giving "asr_size" or "tts_shipped"; a new kind in the table
  // adds its own keys without a change here.
  for (const speechKind& k : speechKinds()) {
    v[k.Name + "_size"] = k.Model.Size;
    v[k.Name + "_shipped"] = !shippedHelper(k.Helper).empty();
    v[k.Name + "_refused"] = speechRefusal(speech.Dir, k);
  }
  return v;
}

// A missing and an empty "uses" both mean all local uses. Otherwise the pieces are passed on
// unchecked, empty ones included, and recommendLocal drops those it does not know.
std::vector<std::string> requestedUses(const Request& r) {
  const std::string raw = r.query().Get("uses");
  if (raw.empty()) return localUses();
  std::vector<std::string> uses;
  for (std::string_view u : base::Split(raw, ",")) uses.emplace_back(u);
  return uses;
}

// Builds the answer in stages: flags, library, recommendation, then one row per local model. Parts
// the server was started without leave their keys out, except "engine_ready" and "models", which
// are preset to false and empty.
void localModelsView(Server& s, ResponseWriter& w, Request& r) {
  ojson out{{"engine_ready", false},
            {"models", ojson::array()},
            {"library", ojson::array()},
            {"signed_in", !s.store.Key().empty()}};
  if (s.ASR) out["asr_ready"] = asrHelperFiles(s.store.Dir()).has_value();
  if (s.Speech) {
    if (const speechKind* tts = findSpeechKind("tts")) out["tts_ready"] = speechReady(s.store.Dir(), *tts);
    out["speech"] = speechView(*s.Speech);
  }
  if (s.Image) out["image"] = imageView(s);

  // The list is fetched once and used for both the digests and the rows, so the library's "here"
  // marks and the model rows describe the same scan.
  std::vector<LocalModel> models;
  std::set<std::string> digests;
  std::map<std::string, std::string> pulledDigests;  // name → the digest its download was checked against
  if (s.Local) {
    models = s.Local->Models();
    for (const LocalModel& m : models) {
      // A model without a digest yet must not put an empty string into the set.
      if (!m.SHA256.empty()) digests.insert(m.SHA256);
    }
    for (const pulledEntry& e : loadPulled(s.store.Dir())) pulledDigests[e.Name] = e.SHA256;
  }
  // A row is here when a model here has its file: the row's pinned digest, or, for a row
  // that pins none, the digest its own pull took from the hub.
  auto rowHere = [&](const std::string& name, const libEntry& row) {
    const std::string& digest = row.SHA256.empty() ? pulledDigests[name] : row.SHA256;
    // Without a digest there is nothing to compare, so the row counts as not here.
    return !digest.empty() && digests.contains(digest);
  };
  // The library is a sorted map already: its order is the names' byte order.
  for (const auto& [name, row] : libraryModels()) {
    // The size is the whole download: a 5000-byte model with an 800-byte projector shows 5800.
    ojson e{{"name", name},
            {"what", row.What},
            {"size", row.Size + (row.MMProj ? row.MMProj->Size : 0)},
            {"kind", libKind(name, row)}};
    if (s.Local) e["here"] = rowHere(name, row);
    out["library"].push_back(std::move(e));
  }

  const std::vector<std::string> uses = requestedUses(r);
  // Without a runner nothing can be here and no speeds are known, hence the two null callbacks.
  // The engine keys and "here" stay out of the answer.
  if (!s.Local) {
    out["recommend"] = ToJSON(recommendLocal(s.Machine->get(), nullptr, uses, nullptr));
    return writeJSON(w, 200, out);
  }
  // A name that is not in the library is never here, even when a local model carries it.
  HereFunc here = [&](const std::string& name) {
    auto row = libraryModels().find(name);
    return row != libraryModels().end() && rowHere(name, row->second);
  };
  LocalRunner& runner = *s.Local;
  out["recommend"] =
      ToJSON(recommendLocal(s.Machine->get(), here, uses, [&runner](const std::string& n) { return runner.Speed(n); }));
  const bool ready = runner.EngineReady();
  auto [status, installing] = runner.InstallStatus();
  out["engine_ready"] = ready;
  out["engine_status"] = status;
  out["engine_installing"] = installing;

  std::set<std::string> pulled;
  for (const auto& [name, digest] : pulledDigests) pulled.insert(name);
  const Catalog cat = s.router->catalog();
  const std::vector<HarnessProfile> profiles = localProfiles(s.store.Dir());
  const Config cfg = s.store.Get();
  // Stays empty until the first MLX row, so an answer without such models makes no probe.
  std::optional<bool> mlxReady;  // asked once per answer
  ojson rows = ojson::array();
  for (const LocalModel& m : models) {
    const ojson details = localDetails(m);
    // Offering is the precondition for sharing: a name found in SharedModels alone shows "shared"
    // as false in its row.
    const bool own = contains(cfg.OwnModels, m.Name);
    auto d = cfg.ModelDiscounts.find(m.Name);
    // The keys are written in this order, and the page's tests compare it.
    ojson row{{"name", s.router->listedName(m, cat)},
              {"size", m.Size},
              {"source", m.Source},
              {"pulled", pulled.contains(m.Name)},
              {"params", details.value("parameter_size", "")},
              {"quant", details.value("quantization_level", "")},
              {"family", details.value("family", "")},
              {"capabilities", localCapabilities(m)},
              {"ready", ready},
              {"harness", harnessView(profiles, m)},
              {"own", own},
              {"own_why", ownWhyNot(m)},
              {"shared", own && contains(cfg.SharedModels, m.Name)},
              {"discount", d == cfg.ModelDiscounts.end() ? 0.0 : d->second},
              // GPU sharing downloads only what the network offers; any other file in its
              // folder is one the person put there.
              {"from_sharing", m.Source == "duvra" && cat && cat->contains(m.Name)}};
    // MLX models depend on a running Ollama rather than on the runner's own engine, so "ready" is
    // overwritten in place while "engine" is added at the end of the row.
    if (m.Engine == "mlx") {
      if (!mlxReady) {
        // The limit hangs on the request's context, and cancel releases it as soon as the probe is
        // back.
        auto [ctx, cancel] = base::WithTimeout(r.context(), kMLXProbeLimit);
        mlxReady = ollamaRunning(ctx);
        cancel();
      }
      row["engine"] = "mlx";
      row["ready"] = *mlxReady;
    }
    rows.push_back(std::move(row));
  }
  out["models"] = std::move(rows);
  writeJSON(w, 200, out);
}

}  // namespace

// The first rule that holds wins: a name with "embed" is an embedding model even with a projector,
// and "a-coder" with a projector is "vision", not "code".
std::string libKind(const std::string& name, const libEntry& e) {
  if (name.find("embed") != std::string::npos) return "embedding";
  if (e.MMProj) return "vision";
  if (name.find("coder") != std::string::npos) return "code";
  return "chat";
}

// The handlers hold s by reference, so the server must outlive the mux.
void registerModelRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("GET /api/localmodels", [&s](ResponseWriter& w, Request& r) { localModelsView(s, w, r); });
  mux.Handle("POST /api/localharness", [&s](ResponseWriter& w, Request& r) { localHarnessSet(s, w, r); });
  mux.Handle("POST /api/ownmodel", [&s](ResponseWriter& w, Request& r) { ownModelSet(s, w, r); });
}

}  // namespace client
