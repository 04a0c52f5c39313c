/*
 * Reads typed members out of a JSON object and reports a wrong kind together with the path to it.
 * The readers go through find(), which gives a null pointer for an absent or null member; they
 * then succeed and leave the output as it was, so a record's defaults survive. jsonFields keeps a
 * pointer to the value given to of(), not a copy, so that value must outlive it.
 */
#include "fit/json_fields.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fit {

namespace {

base::Error wrongKind(const std::string& where, std::string_view want) {
  return base::Errorf("{}: want {}", where, want);
}

// Null becomes an empty text. This matters for list elements, where a null keeps its place as "";
// text() has already filtered nulls out through find().
base::Result<std::string> asText(const nlohmann::ordered_json& v, const std::string& where) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return wrongKind(where, "a text");
  return v.get<std::string>();
}

}  // namespace

base::Result<jsonFields> jsonFields::of(const Json& v, std::string path) {
  if (v.is_null()) return jsonFields(nullptr, std::move(path));
  if (!v.is_object()) return wrongKind(path.empty() ? "document" : path, "an object");
  return jsonFields(&v, std::move(path));
}

const jsonFields::Json* jsonFields::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string jsonFields::pathOf(std::string_view key) const {
  // The path "gpu_classes[2].match" and the key "cc_min" give "gpu_classes[2].match.cc_min"; at
  // the top of the document the key stands alone.
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

base::Result<void> jsonFields::text(std::string_view key, std::string& out) const {
  const Json* v = find(key);
  if (v == nullptr) return base::Ok();
  auto s = asText(*v, pathOf(key));
  if (!s) return s.error();
  out = std::move(*s);
  return base::Ok();
}

base::Result<void> jsonFields::integer(std::string_view key, int64_t& out) const {
  const Json* v = find(key);
  if (v == nullptr) return base::Ok();
  // The unsigned case comes first because is_number_integer() is also true for it, and a value
  // above 9223372036854775807 must be refused before the cast. Negative numbers take the path
  // below; a number with a fraction, such as 2.5, is an error.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return wrongKind(pathOf(key), "a 64-bit integer");
    }
    out = static_cast<int64_t>(u);
    return base::Ok();
  }
  if (!v->is_number_integer()) return wrongKind(pathOf(key), "an integer");
  out = v->get<int64_t>();
  return base::Ok();
}

base::Result<void> jsonFields::boolean(std::string_view key, bool& out) const {
  std::optional<bool> b;
  BASE_RETURN_IF_ERROR(optionalBoolean(key, b));
  if (b) out = *b;
  return base::Ok();
}

base::Result<void> jsonFields::optionalBoolean(std::string_view key,
                                               std::optional<bool>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return wrongKind(pathOf(key), "true or false");
  out = v->get<bool>();
  return base::Ok();
}

base::Result<void> jsonFields::texts(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return wrongKind(pathOf(key), "a list of texts");
  // Collected aside so that a bad element leaves the caller's list unchanged.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    auto s = asText((*v)[i], elementPath(pathOf(key), i));
    if (!s) return s.error();
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return base::Ok();
}

std::string elementPath(std::string_view list, size_t index) {
  return fmt::format("{}[{}]", list, index);
}

}  // namespace fit
