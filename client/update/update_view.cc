/*
 * Turns the update status records into JSON and back. Encoding builds an ordered object and leaves
 * out empty optional members, so a default UpdateView becomes {}. Decoding runs through the
 * ReadJSON methods, which use the same keys, so a renamed key has to change on both sides.
 */
#include "client/update/update_view.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace client {

void SuccessorView::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("title", Title);
  r.get("version", Version);
  r.get("notes", Notes);
  r.get("started", Started);
}

void UpdateView::ReadJSON(const base::json::Reader& r) {
  r.get("available", Available);
  r.get("notes", Notes);
  r.get("staged", Staged);
  r.get("error", Error);
  r.get("successor", Successor);
}

void to_json(nlohmann::ordered_json& j, const SuccessorView& s) {
  j = nlohmann::ordered_json::object();
  // Name and version go out even when empty, so a successor that is present stays an object with
  // both keys.
  j["name"] = s.Name;
  if (!s.Title.empty()) j["title"] = s.Title;
  j["version"] = s.Version;
  if (!s.Notes.empty()) j["notes"] = s.Notes;
  if (s.Started) j["started"] = true;
}

void to_json(nlohmann::ordered_json& j, const UpdateView& v) {
  j = nlohmann::ordered_json::object();
  if (!v.Available.empty()) j["available"] = v.Available;
  if (!v.Notes.empty()) j["notes"] = v.Notes;
  if (!v.Staged.empty()) j["staged"] = v.Staged;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.Successor) j["successor"] = *v.Successor;
}

std::string EncodeUpdateView(const UpdateView& v) { return base::json::Canonical(nlohmann::ordered_json(v)); }

base::Result<UpdateView> DecodeUpdateView(std::string_view text) {
  UpdateView v;
  if (auto ok = base::json::Decode(text, v); !ok) return ok.error();
  return v;
}

}  // namespace client
