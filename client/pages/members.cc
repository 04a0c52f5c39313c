/*
 * Reads an optional typed member of a JSON object: a missing or null one returns true and leaves
 * out alone, so the caller's default stands, while one of the wrong type returns false, also
 * without touching out.
 */
#include <nlohmann/json.hpp>

#include "client/pages/routes.h"

namespace client {

bool boolMember(const nlohmann::json& body, const char* key, bool& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool textMember(const nlohmann::json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool intMember(const nlohmann::json& body, const char* key, int64_t& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace client
