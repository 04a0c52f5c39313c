/*
 * Turns a data class name into its position in an ordered array, so comparing two ranks compares
 * their sensitivity.
 */
#include "garnock/records/data_class.h"

#include <array>

namespace garnock {

namespace {
constexpr std::array<std::string_view, 4> kClasses = {"public", "internal", "confidential", "secret"};
}  // namespace

int DataClassRank(std::string_view dataClass) {
  for (size_t i = 0; i < kClasses.size(); ++i) {
    if (kClasses[i] == dataClass) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace garnock
