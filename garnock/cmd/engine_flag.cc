/*
 * Parses, prints and classifies name=location pairs; Set fills one map, and the other methods only
 * read it.
 */
#include "garnock/cmd/engine_flag.h"

#include "base/strconv.h"

namespace garnock {

base::Result<void> EngineFlag::Set(std::string_view text) {
  size_t eq = text.find('=');
  // The first '=' separates the two sides, so "x=y=z" gives x the location "y=z".
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) {
    return base::Errorf("want name=dir, got {}", base::Quote(text));
  }
  engines_[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  return base::Ok();
}

std::string EngineFlag::String() const {
  std::string out = "map[";
  bool first = true;
  // The map is sorted by name, so the text doesn't depend on the order of the flags.
  for (const auto& [name, location] : engines_) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + location;
  }
  return out + "]";
}

bool EngineFlag::needsRef() const {
  for (const auto& [name, location] : engines_) {
    bool llama = !location.starts_with("sdcpp:") && !location.starts_with("http://") &&
                 !location.starts_with("https://");
    if (llama) return true;
  }
  return false;
}

}  // namespace garnock
