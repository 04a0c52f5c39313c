/*
 * Turns a printed connection matrix into a table of Link values and groups the GPUs with a
 * union-find. ParseTopo first collects the GPU rows, because their count says how many leading
 * cells of each row belong to GPUs, and only then reads the cells. Islands relies on the numeric
 * order of Link, both for the joining threshold and for the weakest link it reports.
 */
#include "fit/topology.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string>

namespace fit {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs of white space act as one separator, so an empty column vanishes and later fields move
// left. The GPU cells come before such columns and keep their places.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// At least one character must follow "NV", but it need not be a digit: "NV" alone is refused and
// "NVx" passes.
bool isNVLinkToken(std::string_view tok) { return tok.size() > 2 && tok.starts_with("NV"); }

bool isMatrixToken(std::string_view tok) {
  return tok == "X" || tok == "PIX" || tok == "PXB" || tok == "PHB" || tok == "NODE" ||
         tok == "SYS" || isNVLinkToken(tok);
}

Link linkOf(std::string_view tok) {
  if (isNVLinkToken(tok)) return Link::NVLink;
  if (tok == "PIX") return Link::PIX;
  if (tok == "PXB") return Link::PXB;
  if (tok == "PHB") return Link::PHB;
  if (tok == "NODE") return Link::NODE;
  if (tok == "SYS") return Link::SYS;
  return Link::None;
}

// "GPU" followed by a decimal number, as the row labels read.
bool isGPULabel(std::string_view f) {
  if (!f.starts_with("GPU") || f.size() == 3) return false;
  std::string_view num = f.substr(3);
  // from_chars would accept a minus sign, so the digits are checked first; it then still refuses a
  // number too large for int64_t.
  if (!std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  return ec == std::errc() && end == num.data() + num.size();
}

// Each element points towards the root of its set, and a root is its own parent.
struct disjointSets {
  std::vector<size_t> parent;

  explicit disjointSets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }

  size_t find(size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];  // path halving
      x = parent[x];
    }
    return x;
  }
};

}  // namespace

std::string_view String(Link l) {
  switch (l) {
    case Link::NVLink: return "NVLink";
    case Link::PIX: return "PIX";
    case Link::PXB: return "PXB";
    case Link::PHB: return "PHB";
    case Link::NODE: return "NODE";
    case Link::SYS: return "SYS";
    default: return "-";
  }
}

base::Result<Topology> ParseTopo(std::string_view text) {
  std::vector<std::vector<std::string_view>> rows;
  // Every carriage return is white space to the field split, so CRLF needs no pass of its own.
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = fields(text.substr(pos, end - pos));
    // The second field tells a row from the header, which also begins with a GPU label once its
    // leading tab is skipped: "GPU0 GPU1" is dropped and "GPU0 X" is kept.
    if (f.size() >= 2 && isGPULabel(f[0]) && isMatrixToken(f[1])) rows.push_back(std::move(f));
    pos = end + 1;
  }
  if (rows.empty()) return base::Error("no GPU rows in the topology output");

  const size_t n = rows.size();
  Topology t{.Count = static_cast<int64_t>(n),
             .Links = std::vector<std::vector<Link>>(n, std::vector<Link>(n, Link::None))};
  for (size_t k = 0; k < n; ++k) {
    const auto& row = rows[k];
    // The label takes the first field, so n cells need n + 1 fields. Surplus fields, such as
    // network card and affinity columns, are ignored.
    if (row.size() < n + 1) {
      return base::Errorf("row {} has {} entries for {} GPUs", row[0], row.size() - 1, n);
    }
    for (size_t j = 0; j < n; ++j) t.Links[k][j] = linkOf(row[j + 1]);
  }
  return t;
}

std::vector<Island> Islands(const Topology& t, Link weakest) {
  const size_t n = t.Links.size();
  // A Topology may be filled in by hand, so a cell beyond a short row reads as None.
  auto link = [&](size_t i, size_t j) {
    return j < t.Links[i].size() ? t.Links[i][j] : Link::None;
  };
  disjointSets sets(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      // Only cells above the diagonal are read, here and in the weakest-link pass.
      if (link(i, j) >= weakest) sets.parent[sets.find(i)] = sets.find(j);
    }
  }
  std::vector<Island> out;
  // n marks a root without an island yet, since real island indexes stay below n.
  std::vector<size_t> islandOfRoot(n, n);
  // GPUs are visited in ascending order, so each island's list is ascending and the islands
  // come out sorted by their first GPU.
  for (size_t g = 0; g < n; ++g) {
    size_t root = sets.find(g);
    if (islandOfRoot[root] == n) {
      islandOfRoot[root] = out.size();
      out.emplace_back();
    }
    out[islandOfRoot[root]].GPUs.push_back(static_cast<int64_t>(g));
  }
  for (Island& is : out) {
    // A single GPU has no pair to lower the NVLink starting value, so it keeps the default None.
    if (is.GPUs.size() == 1) continue;
    Link weakestInside = Link::NVLink;
    for (size_t a = 0; a < is.GPUs.size(); ++a) {
      for (size_t b = a + 1; b < is.GPUs.size(); ++b) {
        weakestInside = std::min(weakestInside, link(static_cast<size_t>(is.GPUs[a]),
                                                     static_cast<size_t>(is.GPUs[b])));
      }
    }
    is.Link = weakestInside;
  }
  return out;
}

}  // namespace fit
