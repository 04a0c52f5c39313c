/*
 * Parses dotted version strings into integer rows and compares the rows from the left, so 1.10
 * beats 1.9 where a text comparison would not.
 */
#include "client/update/version_order.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace client {
namespace {

std::optional<int64_t> piece(std::string_view p) {
  bool neg = false;
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    neg = p.front() == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return std::nullopt;
  // Magnitudes up to 2^63: the most negative number has one more than the largest.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests n * 10 + d > limit without computing it, since the product could wrap. An overlong
    // number thus makes the piece invalid.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Negating as unsigned keeps a magnitude of 2^63 defined; it becomes the smallest int64_t.
  return neg ? int64_t(uint64_t(0) - n) : int64_t(n);
}

}  // namespace

std::vector<int64_t> vparts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  for (;;) {
    const size_t dot = v.find('.');
    auto n = piece(v.substr(0, dot));
    if (!n) return {-1};
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

bool versionNewer(std::string_view a, std::string_view b) {
  const std::vector<int64_t> x = vparts(a), y = vparts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    // 1.9 and 1.9.0 compare equal, so neither is newer.
    const int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

}  // namespace client
