/*
 * Turns manifest JSON into checked records and answers from them which class a GPU belongs to,
 * which builds it can run and which roles it may open. ParseManifest first decodes the text
 * through jsonFields, then lets check() verify IDs, build references, roles and states. The
 * queries normalise the GPU facts themselves, so callers may pass them raw. Usually the class
 * returned by Classify is handed on to UsableBuilds and RoleSet; it may be a generic class that
 * the manifest does not list.
 */
#include "fit/manifest.h"

#include "base/json.h"
#include "base/strconv.h"

#include <set>

#include <nlohmann/json.hpp>

#include "fit/json_fields.h"
#include "fit/picture.h"
#include "fit/text.h"

namespace fit {

namespace {

using Json = nlohmann::ordered_json;

// The order here is the order of RoleSet's decisions. check() refuses a manifest that uses a role
// name outside this list.
constexpr std::string_view kRoleNames[] = {"chat", "embedding", "image", "video", "asr", "tts"};

constexpr int64_t kChatMinB = 2684354560;      // 2.5 GiB: the smallest chat model
constexpr int64_t kEmbeddingMinB = 858993459;  // 0.8 GiB: the embedding model

bool isRole(std::string_view r) {
  for (std::string_view name : kRoleNames) {
    if (name == r) return true;
  }
  return false;
}

bool isState(std::string_view s) {
  return s == kStateOK || s == kStateDerived || s == kStateUntested || s == kStateGated ||
         s == kStateNo;
}

// A compute capability inside a range; a range with neither end set admits every GPU.
bool ccWithin(int64_t ccMin, int64_t ccMax, const HWFacts& f) {
  // Tested before the capability is read, so a GPU that reports none still passes when no range is
  // asked for.
  if (ccMin <= 0 && ccMax <= 0) return true;
  int64_t cc = f.CCNum();
  // Zero means unknown and fails any real range. The explicit test is needed when ccMax alone is
  // set, since 0 would not be below a ccMin of 0. Bounds are ten times the capability: 75 stands
  // for 7.5.
  if (cc == 0 || cc < ccMin) return false;
  return ccMax <= 0 || cc <= ccMax;
}

// All conditions that are set must hold together, while an empty or unset one admits everything; a
// rule with nothing set therefore matches every GPU. In NameHas one hit is enough, and its pieces
// must be written in lower case because the name is lowered before the search.
bool matches(const ClassMatch& rule, const HWFacts& f) {
  if (!rule.Vendor.empty() && rule.Vendor != f.Vendor) return false;
  if (!ccWithin(rule.CCMin, rule.CCMax, f)) return false;
  if (!rule.Form.empty() && rule.Form != f.FormOf()) return false;
  // An unset flag accepts both kinds; a flag set to false demands a GPU without the property.
  if (rule.Unified && *rule.Unified != f.Unified) return false;
  if (rule.MIG && *rule.MIG != f.MIG) return false;
  if (rule.NameHas.empty()) return true;
  std::string lower = lowerASCII(f.Name);
  for (const std::string& piece : rule.NameHas) {
    if (lower.find(piece) != std::string::npos) return true;
  }
  return false;
}

// The fallback when no class matches. Its build IDs must exist in the manifest's build list, or
// UsableBuilds skips them and returns nothing. Roles other than chat and embedding are absent and
// so count as "no".
Class genericClass(const std::string& vendor) {
  Class c;
  c.ID = "generic-" + vendor;
  if (vendor == "cpu") {
    c.Builds = {"cpu"};
  } else if (vendor == "apple") {
    c.Builds = {"metal"};
  } else {
    c.Builds = {"vulkan"};
  }
  c.Roles = {{"chat", std::string(kStateDerived)}, {"embedding", std::string(kStateDerived)}};
  return c;
}

// Picks the backend for the picture memory estimate in RoleSet. Unlike genericClass, it maps
// nvidia to cuda.
std::string backendOfVendor(std::string_view vendor) {
  if (vendor == "nvidia") return "cuda";
  if (vendor == "apple") return "metal";
  if (vendor == "cpu") return "cpu";
  return "vulkan";
}

// --- Decoding ---------------------------------------------------------------------------

base::Result<BuildSpec> decodeBuild(const Json& v, std::string path) {
  auto f = jsonFields::of(v, std::move(path));
  if (!f) return f.error();
  BuildSpec b;
  BASE_RETURN_IF_ERROR(f->text("id", b.ID));
  BASE_RETURN_IF_ERROR(f->text("backend", b.Backend));
  BASE_RETURN_IF_ERROR(f->texts("os", b.OS));
  BASE_RETURN_IF_ERROR(f->integer("min_driver", b.MinDriver));
  BASE_RETURN_IF_ERROR(f->integer("cc_min", b.CCMin));
  BASE_RETURN_IF_ERROR(f->integer("cc_max", b.CCMax));
  BASE_RETURN_IF_ERROR(f->text("note", b.Note));
  return b;
}

base::Result<ClassMatch> decodeMatch(const Json* v, std::string path) {
  ClassMatch m;
  // A class without a match member gets the empty rule, which matches every GPU.
  if (v == nullptr) return m;
  auto f = jsonFields::of(*v, std::move(path));
  if (!f) return f.error();
  BASE_RETURN_IF_ERROR(f->text("vendor", m.Vendor));
  BASE_RETURN_IF_ERROR(f->integer("cc_min", m.CCMin));
  BASE_RETURN_IF_ERROR(f->integer("cc_max", m.CCMax));
  BASE_RETURN_IF_ERROR(f->text("form", m.Form));
  BASE_RETURN_IF_ERROR(f->optionalBoolean("unified", m.Unified));
  BASE_RETURN_IF_ERROR(f->optionalBoolean("mig", m.MIG));
  BASE_RETURN_IF_ERROR(f->texts("name_has", m.NameHas));
  return m;
}

base::Result<std::map<std::string, RoleState>> decodeRoles(const Json* v,
                                                           const std::string& path) {
  std::map<std::string, RoleState> roles;
  if (v == nullptr) return roles;
  if (!v->is_object()) return base::Errorf("{}: want an object", path);
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null state is left out, so the role counts as "no". Unknown role names and states pass
    // here and are refused by check().
    if (it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("{}.{}: want a text", path, it.key());
    roles.insert_or_assign(it.key(), it->get<std::string>());
  }
  return roles;
}

base::Result<Class> decodeClass(const Json& v, std::string path) {
  auto f = jsonFields::of(v, path);
  if (!f) return f.error();
  Class c;
  BASE_RETURN_IF_ERROR(f->text("id", c.ID));
  auto match = decodeMatch(f->find("match"), f->pathOf("match"));
  if (!match) return match.error();
  c.Match = std::move(*match);
  BASE_RETURN_IF_ERROR(f->texts("builds", c.Builds));
  auto roles = decodeRoles(f->find("roles"), f->pathOf("roles"));
  if (!roles) return roles.error();
  c.Roles = std::move(*roles);
  BASE_RETURN_IF_ERROR(f->text("notes", c.Notes));
  return c;
}

// Decodes a list with one function per element and stops at the first error, whose path carries
// the index, such as "builds[3]". An absent or null list is empty.
template <typename T>
base::Result<std::vector<T>> decodeList(const jsonFields& f, std::string_view key,
                                        base::Result<T> (*decode)(const Json&, std::string)) {
  std::vector<T> out;
  const Json* v = f.find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return base::Errorf("{}: want a list", f.pathOf(key));
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    auto item = decode((*v)[i], elementPath(f.pathOf(key), i));
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return out;
}

base::Result<Manifest> decodeManifest(std::string_view bytes) {
  auto parsed = base::json::Parse(bytes);
  if (!parsed) {
    // Drop the reader's "json: " tag; the rest reads well after "gpu classes: ".
    std::string_view what = parsed.error().message();
    if (what.starts_with("json: ")) what.remove_prefix(6);
    return base::Error(std::string(what));
  }
  const Json& doc = *parsed;
  auto f = jsonFields::of(doc, "");
  if (!f) return f.error();
  Manifest m;
  auto builds = decodeList<BuildSpec>(*f, "builds", decodeBuild);
  if (!builds) return builds.error();
  m.Builds = std::move(*builds);
  auto classes = decodeList<Class>(*f, "gpu_classes", decodeClass);
  if (!classes) return classes.error();
  m.Classes = std::move(*classes);
  return m;
}

base::Result<void> check(const Manifest& m) {
  // Builds are gathered before the classes because classes refer to them by ID. The sets hold
  // views into the manifest's own strings, which stay in place for the whole check.
  std::set<std::string_view> builds;
  for (const BuildSpec& b : m.Builds) {
    if (b.ID.empty() || b.Backend.empty()) {
      return base::Error("gpu classes: a build needs an id and a backend");
    }
    if (!builds.insert(b.ID).second) {
      return base::Errorf("gpu classes: duplicate build {}", base::Quote(b.ID));
    }
  }
  std::set<std::string_view> classes;
  for (const Class& c : m.Classes) {
    if (c.ID.empty() || !classes.insert(c.ID).second) {
      return base::Errorf("gpu classes: missing or duplicate class id {}", base::Quote(c.ID));
    }
    for (const std::string& b : c.Builds) {
      if (!builds.contains(b)) {
        return base::Errorf("gpu classes: {} lists unknown build {}", c.ID, base::Quote(b));
      }
    }
    for (const auto& [role, state] : c.Roles) {
      if (!isRole(role)) {
        return base::Errorf("gpu classes: {} has unknown role {}", c.ID, base::Quote(role));
      }
      if (!isState(state)) {
        return base::Errorf("gpu classes: {} role {} has unknown state {}", c.ID, role,
                            base::Quote(state));
      }
    }
  }
  return base::Ok();
}

}  // namespace

std::span<const std::string_view> roleNames() { return kRoleNames; }

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto m = decodeManifest(bytes);
  // Decoding errors get their "gpu classes" prefix here; the messages of check() already contain
  // it.
  if (!m) return m.error().wrap("gpu classes");
  BASE_RETURN_IF_ERROR(check(*m));
  return m;
}

Class Manifest::Classify(const HWFacts& facts) const {
  HWFacts f = normalized(facts);
  // The first match wins, so a narrow rule must stand before a wider one that also covers its
  // GPUs.
  for (const Class& c : Classes) {
    if (matches(c.Match, f)) return c;
  }
  return genericClass(f.Vendor);
}

std::vector<BuildSpec> Manifest::UsableBuilds(const Class& c, const HWFacts& facts,
                                              std::string_view os) const {
  HWFacts f = normalized(facts);
  std::vector<BuildSpec> out;
  // Walking the class's list, not the manifest's, keeps the class's order of preference.
  for (const std::string& id : c.Builds) {
    const BuildSpec* b = nullptr;
    for (const BuildSpec& candidate : Builds) {
      if (candidate.ID == id) {
        b = &candidate;
        break;
      }
    }
    // check() rules this out for the classes of a parsed manifest, but a generic class can name a
    // build that the manifest lacks.
    if (b == nullptr) continue;
    bool osFits = b->OS.empty();
    for (const std::string& o : b->OS) osFits = osFits || o == os;
    if (!osFits) continue;
    // A driver of 0 fails every positive minimum, so a GPU with an unknown driver gets just the
    // builds without one.
    if (b->MinDriver != 0 && b->MinDriver > f.Driver) continue;
    if (!ccWithin(b->CCMin, b->CCMax, f)) continue;
    out.push_back(*b);
  }
  return out;
}

std::vector<RoleDecision> Manifest::RoleSet(const Class& c, const HWFacts& facts,
                                            std::string_view audience) const {
  HWFacts f = normalized(facts);
  std::vector<RoleDecision> out;
  for (std::string_view role : kRoleNames) {
    RoleDecision d;
    d.Role = role;
    d.State = kStateNo;
    if (auto it = c.Roles.find(d.Role); it != c.Roles.end()) d.State = it->second;

    // Stays false for a state that none of the branches below knows, so such a role is closed.
    bool open = false;
    if (d.State == kStateNo) {
      d.Reason = "this kind of device does not run it";
      out.push_back(std::move(d));
      continue;
    }
    if (d.State == kStateOK) {
      open = true;
    } else if (d.State == kStateGated) {
      open = audience == "own";
    } else if (d.State == kStateDerived || d.State == kStateUntested) {
      // Chat and embedding open to every audience in these states; other roles open to "own" and
      // "invited". A "derived" image role is thus closed to "public" while "derived" chat is open.
      open = role == "chat" || role == "embedding" || audience == "own" || audience == "invited";
    }
    if (!open) {
      d.Reason = "not opened to this kind of node yet (" + d.State + ")";
      out.push_back(std::move(d));
      continue;
    }

    // Memory is looked at after the state has opened the role, so a closed role reports its state
    // as the reason. With 2 GiB (2147483648 bytes), chat is refused because it needs 2684354560,
    // while embedding passes. Video, asr and tts have no memory test here.
    if (role == "chat" && f.TotalB < kChatMinB) {
      d.Reason = "memory below the smallest chat model";
    } else if (role == "embedding" && f.TotalB < kEmbeddingMinB) {
      d.Reason = "memory below the embedding model";
    } else if (role == "image" &&
               f.TotalB < ReferenceImage()
                              .Estimate(kSmallestPictureRes, backendOfVendor(f.Vendor))
                              .first) {
      d.Reason = "memory below the smallest image size";
    } else {
      d.Allowed = true;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace fit
