/*
 * Trims trailing separators from the view, then copies what follows the last "/", or everything
 * without one.
 */
#include "speech/model_name.h"

namespace speech {

std::string ModelName(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  const size_t slash = dir.rfind('/');
  return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

}  // namespace speech
