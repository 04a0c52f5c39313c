/*
 * Builds the JSON object key by key; ordered_json keeps insertion order, so the order of these
 * assignments fixes the encoded body.
 */
#include "tlog/statement.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tlog {

nlohmann::ordered_json Statement::ToJSON() const {
  nlohmann::ordered_json o;
  o["type"] = Type;
  if (!Name.empty()) o["name"] = Name;
  if (!Data.empty()) o["data"] = Data;
  if (!Note.empty()) o["note"] = Note;
  o["time"] = Time;
  return o;
}

std::string Statement::Encode() const { return base::json::Canonical(ToJSON()); }

}  // namespace tlog
