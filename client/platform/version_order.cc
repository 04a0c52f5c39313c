/*
 * Compares dotted version numbers part by part as integers, so that 1.10 ranks above 1.9.
 */
#include "client/platform/version_order.h"

#include <cstdint>
#include <vector>

namespace client {
namespace {

// The parts of a version; {-1} when any part is not a number.
std::vector<int64_t> parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  for (;;) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    // Eighteen digits always fit in int64_t, so the sum below cannot overflow.
    if (part.empty() || part.size() > 18) return {-1};
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return {-1};
      n = n * 10 + (c - '0');
    }
    out.push_back(n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

bool versionNewer(std::string_view a, std::string_view b) {
  std::vector<int64_t> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    // The -1 of an unreadable version loses even to a padded 0; two unreadable ones tie, and
    // neither is newer.
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

}  // namespace client
