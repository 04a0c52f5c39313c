/*
 * Converts the bilingual pair to and from JSON and tells whether both halves are filled.
 */
#include "agent/catalog/text.h"

#include "base/json_write.h"
#include "base/strings.h"

namespace agent {

nlohmann::ordered_json Text::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "zh", Zh);
  base::json::Put(o, "en", En);
  return o;
}

void Text::ReadJSON(const base::json::Reader& r) {
  r.get("zh", Zh);
  r.get("en", En);
}

bool Text::both(bool trimmed) const {
  // A single blank counts as text in the plain test below but as nothing here.
  if (trimmed) return !base::TrimSpace(Zh).empty() && !base::TrimSpace(En).empty();
  return !Zh.empty() && !En.empty();
}

}  // namespace agent
