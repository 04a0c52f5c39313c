// Reading the members of a JSON object into record fields, for the records of this package
// that have a JSON form. Unknown members are ignored and null counts as absent; a member of
// the wrong kind is an error that names where it was found ("gpu_classes[2].match.cc_min").
// Only .cc files include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace fit {

class jsonFields {
 public:
  using Json = nlohmann::ordered_json;

  // The members of `v`, which must be an object or null (an object without members).
  static base::Result<jsonFields> of(const Json& v, std::string path);

  base::Result<void> text(std::string_view key, std::string& out) const;
  base::Result<void> integer(std::string_view key, int64_t& out) const;
  base::Result<void> boolean(std::string_view key, bool& out) const;
  base::Result<void> optionalBoolean(std::string_view key, std::optional<bool>& out) const;
  base::Result<void> texts(std::string_view key, std::vector<std::string>& out) const;

  // The member, or null when it is absent or null.
  const Json* find(std::string_view key) const;
  // Where a member is, for messages and for the fields of nested objects.
  std::string pathOf(std::string_view key) const;

 private:
  jsonFields(const Json* obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const Json* obj_;  // null for an object without members
  std::string path_;
};

// Where an element of a list is: "builds[3]".
std::string elementPath(std::string_view list, size_t index);

}  // namespace fit
