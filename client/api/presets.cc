/*
 * Keeps named presets in one JSON file and rewrites requests that name one of them. The page
 * routes parse a body with presetFrom and hand it to PresetStore, whose Set and Delete load the
 * whole list, change it and write it back under one lock, so no copy of the list lives between
 * calls. Apply goes through List, finds the preset by its exact name and edits the request in
 * place. Lengths and ranges are checked in Set; load checks only the types of the members.
 */
#include "client/api/presets.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "client/api/reply.h"

namespace client {
namespace {

constexpr size_t kMaxPresets = 200;
constexpr int32_t kMaxNameChars = 64;
constexpr int32_t kMaxSystemChars = 8000;
constexpr int64_t kMaxTokens = 131072;

// The number of code points, or -1 for text that is not UTF-8.
int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  int32_t i = 0;
  const auto len = int32_t(s.size());
  while (i < len) {
    UChar32 c;
    // U8_NEXT moves i past a whole sequence, or sets c below zero for a malformed one: "字" is
    // three bytes and counts once.
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) return -1;
    ++n;
  }
  return n;
}

nlohmann::ordered_json listJSON(const std::vector<Preset>& all) {
  // Starts from an explicit array, so an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Preset& p : all) out.push_back(p);
  return out;
}

template <class J>
bool applyTo(PresetStore& store, J& request) {
  if (!request.is_object() || !request.contains("model") || !request["model"].is_string()) return false;
  const std::string model = request["model"].template get<std::string>();
  std::optional<Preset> found;
  // List returns a fresh copy, so moving the match out of it leaves the stored list alone. Should
  // the file hold a name twice, the entry nearer its start wins, since List sorts stably.
  for (Preset& p : store.List()) {
    if (p.Name == model) {
      found = std::move(p);
      break;
    }
  }
  if (!found) return false;
  request["model"] = found->Base;
  if (!found->System.empty()) {
    J system{{"role", "system"}, {"content", found->System}};
    // The request's own system message stays, one place further down; a missing or non-array
    // "messages" becomes a list of this one message.
    if (request.contains("messages") && request["messages"].is_array()) {
      request["messages"].insert(request["messages"].begin(), std::move(system));
    } else {
      request["messages"] = J::array({std::move(system)});
    }
  }
  // A null counts as not given, a zero as given: "temperature": 0 keeps its 0, "top_p": null takes
  // the preset's value.
  auto unset = [&](const char* key) { return !request.contains(key) || request[key].is_null(); };
  if (found->Temperature && unset("temperature")) request["temperature"] = *found->Temperature;
  if (found->TopP && unset("top_p")) request["top_p"] = *found->TopP;
  if (found->MaxTokens > 0 && unset("max_tokens")) request["max_tokens"] = found->MaxTokens;
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Preset& p) {
  j = nlohmann::ordered_json{{"name", p.Name}, {"base", p.Base}};
  if (!p.System.empty()) j["system"] = p.System;
  if (p.Temperature) j["temperature"] = *p.Temperature;
  if (p.TopP) j["top_p"] = *p.TopP;
  if (p.MaxTokens != 0) j["max_tokens"] = p.MaxTokens;
}

base::Result<Preset> presetFrom(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("a preset is an object");
  Preset p;
  // The JSON library's type errors and the throws below end in the same catch, so a caller sees
  // one error for any wrong type.
  try {
    auto text = [&](const char* key, std::string& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    auto number = [&](const char* key, std::optional<double>& out) {
      if (j.contains(key) && !j[key].is_null()) {
        if (!j[key].is_number()) throw std::runtime_error(key);
        out = j[key].get<double>();
      }
    };
    text("name", p.Name);
    text("base", p.Base);
    text("system", p.System);
    number("temperature", p.Temperature);
    number("top_p", p.TopP);
    if (j.contains("max_tokens") && !j["max_tokens"].is_null()) {
      const auto& m = j["max_tokens"];
      if (!m.is_number_integer()) throw std::runtime_error("max_tokens");
      p.MaxTokens = m.get<int64_t>();
    }
  } catch (const std::exception&) {
    return base::Error("a preset member has the wrong type");
  }
  return p;
}

bool validPresetName(std::string_view name) {
  int32_t i = 0, count = 0;
  const auto len = int32_t(name.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(name.data(), i, len, c);
    if (c < 0) return false;
    if (++count > kMaxNameChars) return false;
    // Goes by Unicode general category, so ٣ passes as a number, while a space or a slash is
    // neither letter nor number nor one of the four signs and fails.
    const bool letterOrNumber = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (!letterOrNumber && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return count >= 1;
}

// Called with mu_ held. A file that can't be read, isn't an array or has one element that
// presetFrom refuses gives an empty list, as does the null that saveLocked writes for no presets.
std::vector<Preset> PresetStore::load() const {
  auto text = base::fs::ReadFile(path_);
  if (!text) return {};
  auto doc = base::json::ParseLoose(*text);
  if (!doc.is_array()) return {};
  std::vector<Preset> out;
  for (const auto& e : doc) {
    auto p = presetFrom(e);
    if (!p) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<void> PresetStore::saveLocked(const std::vector<Preset>& all) const {
  const nlohmann::ordered_json doc = all.empty() ? nlohmann::ordered_json(nullptr) : listJSON(all);
  return base::fs::WriteAtomic(path_, base::json::Indented(doc, "  "), 0600);
}

std::vector<Preset> PresetStore::List() {
  std::vector<Preset> all;
  {
    std::lock_guard lock(mu_);
    all = load();
  }
  // Sorts the copy after the lock is released; the file keeps its insertion order.
  std::stable_sort(all.begin(), all.end(), [](const Preset& a, const Preset& b) { return a.Name < b.Name; });
  return all;
}

base::Result<void> PresetStore::Set(Preset p) {
  p.Name = std::string(base::TrimSpace(p.Name));
  p.Base = std::string(base::TrimSpace(p.Base));
  if (!validPresetName(p.Name)) return base::Error("名字只能用字母、数字和 . _ : -，最长 64 个字符");
  if (p.Base.empty()) return base::Error("要选一个基础模型");
  if (p.Name == p.Base) return base::Error("预设的名字不能和它的基础模型同名");
  const int64_t systemChars = codePoints(p.System);
  if (systemChars < 0 || systemChars > kMaxSystemChars) return base::Error("系统提示太长（最多 8000 字）");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (p.Temperature && !(*p.Temperature >= 0 && *p.Temperature <= 2)) {
    return base::Error("temperature 要在 0 到 2 之间");
  }
  if (p.TopP && !(*p.TopP > 0 && *p.TopP <= 1)) return base::Error("top_p 要在 0 到 1 之间");
  if (p.MaxTokens < 0 || p.MaxTokens > kMaxTokens) return base::Error("max_tokens 不合理");

  // One lock spans load and save; with two, a Set running beside another could write a list that
  // lacks the other's change.
  std::lock_guard lock(mu_);
  std::vector<Preset> all = load();
  bool replaced = false;
  for (Preset& e : all) {
    if (e.Name == p.Name) {
      // Copies rather than moves, since the loop runs on and could meet the name again.
      e = p;
      replaced = true;
    }
  }
  if (!replaced) {
    if (all.size() >= kMaxPresets) return base::Error("预设太多了（最多 200 个）");
    all.push_back(std::move(p));
  }
  return saveLocked(all);
}

base::Result<bool> PresetStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  std::vector<Preset> all = load();
  const size_t before = all.size();
  std::erase_if(all, [&](const Preset& p) { return p.Name == name; });
  // Returns before the save, so an unknown name leaves the file as it was.
  if (all.size() == before) return false;
  if (auto r = saveLocked(all); !r) return r.error();
  return true;
}

bool PresetStore::Apply(nlohmann::json& request) { return applyTo(*this, request); }
bool PresetStore::Apply(nlohmann::ordered_json& request) { return applyTo(*this, request); }

// The handlers hold a reference, so the store must outlive the mux and its copies.
void registerPresetRoutes(PresetStore& store, base::http::Mux& mux) {
  using base::http::Request;
  using base::http::ResponseWriter;
  mux.Handle("GET /api/presets", [&store](ResponseWriter& w, Request&) {
    writeJSON(w, 200, nlohmann::ordered_json{{"presets", listJSON(store.List())}});
  });
  mux.Handle("POST /api/presets", [&store](ResponseWriter& w, Request& r) {
    nlohmann::json doc;
    if (!readJSON(w, r, doc)) return;
    auto p = presetFrom(doc);
    if (!p) return writeErr(w, 400, kUnreadableRequest);
    if (auto ok = store.Set(std::move(*p)); !ok) return writeErr(w, 400, ok.error().message());
    writeJSON(w, 200, nlohmann::ordered_json{{"presets", listJSON(store.List())}});
  });
  mux.Handle("DELETE /api/presets/{name}", [&store](ResponseWriter& w, Request& r) {
    auto removed = store.Delete(r.PathValue("name"));
    if (!removed) return writeErr(w, 500, removed.error().message());
    if (!*removed) return writeErr(w, 404, "没有这个预设");
    const std::vector<Preset> left = store.List();
    // The answer mirrors the file: null once the last preset is gone.
    writeJSON(w, 200,
              nlohmann::ordered_json{{"presets", left.empty() ? nlohmann::ordered_json(nullptr) : listJSON(left)}});
  });
}

}  // namespace client
