// The bilingual text pair of app packages and of the built-in agent catalog: Chinese and
// English, both written always.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace base::json {
class Reader;
}

namespace agent {

struct Text {
  std::string Zh;
  std::string En;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  // Both languages hold something; `trimmed`: something besides white space.
  bool both(bool trimmed = false) const;
};

}  // namespace agent
