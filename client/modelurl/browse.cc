/*
 * Serves lists of GGUF models as JSON, taken from the Hugging Face models API or scraped from the
 * Ollama search page. The handler built by modelBrowse normalises the query and looks in its
 * cache; on a miss it calls browseHF or browseOllama, which fetch an answer and pass it to hfRows
 * or ollamaRows to become browseItem rows. Rows are cached as fetched. The memory estimate, the
 * fit for this machine and the dealigned filter are worked out for each request on copies, so they
 * need no place in the cache key.
 */
#include "client/modelurl/browse.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/html_text.h"
#include "base/http/request.h"
#include "base/strconv.h"
#include "client/api/reply.h"
#include "client/fetch/unreachable.h"
#include "client/modelurl/hf_api.h"
#include "client/modelurl/names.h"
#include "client/modelurl/pick.h"
#include "client/pull/endpoints.h"

namespace client {
namespace {

constexpr base::Duration kPageLimit = base::kSecond * 20;
constexpr int64_t kPageBody = 4 << 20;
constexpr base::Duration kFresh = base::kSecond * 600;
constexpr size_t kMaxKeys = 200;

// Both "new" and "trending" ask the hub for trendingScore; for "new", hfRows then reorders the
// returned rows by date.
std::string hfSortKey(const std::string& sort) {
  if (sort == "downloads" || sort == "likes") return sort;
  return "trendingScore";
}

// On an all-blank string both searches return npos: the first erase empties it, and npos + 1 wraps
// to 0, which is still a valid position for the second erase.
std::string trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, so a byte above 127 has to pass through unsigned
  // char first.
  for (char& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

// The first matching tag wins. Lower case lets copies that spell the base differently share one
// group; 21 is the length of the prefix.
std::string quantizedBase(const hfInfo& info) {
  for (const std::string& t : info.Tags) {
    if (t.starts_with("base_model:quantized:")) return lowerText(t.substr(21));
  }
  return "";
}

}  // namespace

// Zero and empty optional fields are left out, so a reader must cope with missing keys. The
// downloads span is tested apart from the count, so it can appear without one.
nlohmann::ordered_json ToJSON(const browseItem& it) {
  nlohmann::ordered_json o;
  o["repo"] = it.Repo;
  o["source"] = it.Source;
  o["url"] = it.URL;
  if (!it.Size.empty()) o["size_label"] = it.Size;
  o["dealigned"] = it.Dealigned;
  if (it.Downloads != 0) o["downloads"] = it.Downloads;
  if (!it.DlSpan.empty()) o["downloads_span"] = it.DlSpan;
  if (it.Likes != 0) o["likes"] = it.Likes;
  if (!it.Created.empty()) o["created"] = it.Created;
  if (!it.Kinds.empty()) o["kinds"] = it.Kinds;
  if (!it.Desc.empty()) o["desc"] = it.Desc;
  if (it.Versions != 0) o["versions"] = it.Versions;
  if (it.NeedGB != 0) o["need_gb"] = it.NeedGB;
  if (!it.Fit.empty()) o["fit"] = it.Fit;
  return o;
}

double needGB(const std::string& label) {
  // A list is split and each part estimated by recursion, keeping the smallest positive result:
  // "0.6B/1.7B/4B/8B" gives 0.8, the need of its 0.6B entry.
  if (label.find('/') != std::string::npos) {
    double best = 0;
    size_t from = 0;
    while (true) {
      const size_t slash = label.find('/', from);
      const double g = needGB(label.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
      if (g > 0 && (best == 0 || g < best)) best = g;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return best;
  }
  // Text after the first '-' is dropped, so "30B-A3B" is sized by its full 30B.
  std::string size = lowerText(label.substr(0, label.find('-')));
  double count = 1;
  // "8x7b" becomes a count of 8 and a size of "7b"; a count that is no number, as in "qx7b", makes
  // the whole label unknown.
  if (const size_t x = size.find('x'); x != std::string::npos) {
    auto n = base::ParseFloat(size.substr(0, x));
    if (!n) return 0;
    count = *n;
    size = size.substr(x + 1);
  }
  if (size.starts_with("e")) size = size.substr(1);
  if (size.empty()) return 0;
  const char unit = size.back();
  if (unit != 'b' && unit != 'm') return 0;
  auto n = base::ParseFloat(size.substr(0, size.size() - 1));
  // Written as !(*n > 0) so that NaN is turned away too; *n <= 0 would let it through.
  if (!n || !(*n > 0)) return 0;
  const double billions = unit == 'm' ? *n * 0.001 : *n;
  // Adding 0.5 before floor rounds to one decimal. For "8B", 0.4 + 0.61 * 8 = 5.28 gives 5.3; for
  // "8X7B", 0.4 + 0.61 * 56 = 34.56 gives 34.6.
  return std::floor((0.4 + 0.61 * count * billions) * 10 + 0.5) / 10;
}

std::vector<browseItem> hfRows(const nlohmann::json& listed, const std::string& sort) {
  std::vector<browseItem> rows;
  // Maps a group key to an index in rows; an index stays valid when push_back reallocates, where a
  // pointer would not.
  std::map<std::string, size_t> byGroup;
  const std::string site = endpointsForPulls().hfBases.front();
  for (const hfListed& l : hfListedOf(listed)) {
    browseItem it{.Repo = l.ID, .Source = "hf", .URL = site + "/" + l.ID, .Size = sizeLabel(l.ID)};
    it.Dealigned = isDealigned(l.ID, l.Tags);
    it.Downloads = l.Downloads;
    it.DlSpan = "30d";
    it.Likes = l.Likes;
    it.Created = l.Created;
    it.Versions = 1;
    if (l.Pipeline == "feature-extraction" || l.Pipeline == "sentence-similarity") it.Kinds = {"embedding"};
    if (l.Pipeline == "image-text-to-text") it.Kinds = {"vision"};
    std::string base = quantizedBase(l);
    if (base.empty()) base = familyKey(l.ID);
    // Size and the dealigned flag are part of the key, so an altered copy never merges with the
    // plain model it shares a base with.
    it.group = base + "|" + it.Size + "|" + (it.Dealigned ? "true" : "false");
    auto seen = byGroup.find(it.group);
    if (seen == byGroup.end()) {
      byGroup[it.group] = rows.size();
      rows.push_back(std::move(it));
      continue;
    }
    browseItem& shown = rows[seen->second];
    // Counted before the comparison, so the total is right whichever copy is kept. A more
    // downloaded copy takes over the count and the row's place in the list; on a tie the earlier
    // copy stays.
    ++shown.Versions;
    if (it.Downloads > shown.Downloads) {
      it.Versions = shown.Versions;
      shown = std::move(it);
    }
  }
  if (sort == "new") {
    // Dates are compared as text, which works for year-first stamps. Rows with equal dates keep
    // the hub's order, and an empty date sorts last.
    std::stable_sort(rows.begin(), rows.end(), [](const browseItem& a, const browseItem& b) { return a.Created > b.Created; });
  }
  return rows;
}

// Each "<li " starts a piece that runs to the next one, so the patterns below cannot pick up a
// neighbour's data. A piece without a model link is skipped, and a page with no such items gives
// an empty list.
std::vector<browseItem> ollamaRows(const std::string& page) {
  static const RE2 link(R"re(<a href="/((?:library|[a-z0-9_-]+)/[a-z0-9._-]+)")re");
  static const RE2 para(R"re((?s)<p[^>]*>(.*?)</p>)re");
  static const RE2 pulls(R"re(title="([\d,]+) downloads")re");
  static const RE2 updated(R"re(title="Updated ([^"]+)")re");
  static const RE2 kind(R"re(bg-indigo-50[^>]*>([a-z]+)<)re");
  static const RE2 size(R"re(>(\d+(?:\.\d+)?[bm])<)re");
  std::vector<browseItem> rows;
  size_t at = page.find("<li ");
  while (at != std::string::npos) {
    const size_t next = page.find("<li ", at + 4);
    const std::string piece = page.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    std::string path;
    if (!RE2::PartialMatch(piece, link, &path)) continue;
    const pullEndpoints& ep = endpointsForPulls();
    browseItem it{.Repo = path.starts_with("library/") ? path.substr(8) : path, .Source = "ollama",
                  .URL = ep.ollamaSiteBase + "/" + path};
    it.Dealigned = isDealigned(path);
    it.DlSpan = "all";
    std::string text;
    if (RE2::PartialMatch(piece, para, &text)) it.Desc = base::DecodeHTMLEntities(trim(text));
    if (std::string n; RE2::PartialMatch(piece, pulls, &n)) {
      std::erase(n, ',');
      it.Downloads = base::ParseInt(n).value_or(0);
    }
    RE2::PartialMatch(piece, updated, &it.Created);
    // FindAndConsume moves this view forward past each match, which is what ends the loop; piece
    // itself is untouched.
    re2::StringPiece rest(piece);
    std::string word;
    while (RE2::FindAndConsume(&rest, kind, &word)) it.Kinds.push_back(word);
    if (it.Downloads == 0 && piece.find(" usage\"") != std::string::npos) it.Kinds.push_back("cloud");
    // Back to the start of the piece, since the sizes are searched for separately from the kinds.
    rest = re2::StringPiece(piece);
    while (RE2::FindAndConsume(&rest, size, &word)) it.Size += (it.Size.empty() ? "" : "/") + upper(word);
    rows.push_back(std::move(it));
  }
  return rows;
}

base::Result<std::vector<browseItem>> browseHF(const base::Context& ctx, base::http::Client& http,
                                               const std::string& sort, const std::string& q) {
  std::string path = "/api/models?filter=gguf&limit=100&sort=" + hfSortKey(sort);
  if (!q.empty()) path += "&search=" + queryValue(q);
  nlohmann::json listed;
  // Refusing anything but an array lets hfGetJSON go on to another host's answer. The value is
  // copied because v belongs to hfGetJSON.
  auto got = hfGetJSON(ctx, http, path, [&](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    listed = v;
    return true;
  });
  if (!got) return got.error();
  return hfRows(listed, sort);
}

base::Result<std::vector<browseItem>> browseOllama(const base::Context& ctx, base::http::Client& http,
                                                   const std::string& sort, const std::string& q) {
  const std::string order = sort == "new" || sort == "trending" ? "newest" : "popular";
  std::string url = endpointsForPulls().ollamaSiteBase + "/search?o=" + order;
  if (!q.empty()) url += "&q=" + queryValue(q);
  // One deadline covers both the request and the reading of the body below.
  auto [limited, cancel] = base::WithTimeout(ctx, kPageLimit);
  auto resp = http.Get(limited, url);
  if (!resp) return plainly(resp.error(), "Ollama 的模型库");
  if (resp->status() != 200) return base::Errorf("Ollama：{} {}", resp->status(), base::http::StatusText(resp->status()));
  // A page cut short or past the limit still lists the rows that arrived.
  std::string page;
  (void)resp->ReadUpTo(page, kPageBody);
  return ollamaRows(page);
}

// The clock is captured by reference and must outlive the handler. The cache sits behind a
// shared_ptr, so copies of the handler use the same entries and mutex.
base::http::Handler modelBrowse(std::shared_ptr<machineCache> machine, const base::Clock& clock) {
  struct cached {
    base::Time at;
    std::vector<browseItem> items;
  };
  struct cacheTable {
    std::mutex mu;
    std::map<std::string, cached> entries;
  };
  auto cache = std::make_shared<cacheTable>();
  return [machine, &clock, cache](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string src = r.query().Get("src") == "ollama" ? "ollama" : "hf";
    std::string sort = r.query().Get("sort");
    // Unknown values fold into "trending" before the key is built, so made-up sorts cannot add
    // cache entries.
    if (sort != "trending" && sort != "new" && sort != "downloads" && sort != "likes") sort = "trending";
    std::string q = trim(r.query().Get("q"));
    if (q.size() > 100) q.resize(100);
    const std::string key = src + "|" + sort + "|" + lowerText(q);
    std::optional<std::vector<browseItem>> items;
    {
      std::lock_guard lock(cache->mu);
      // An entry is still used at exactly 600 seconds of age; an older one stays until it is
      // overwritten or the table is cleared.
      if (auto it = cache->entries.find(key); it != cache->entries.end() && clock.Now() - it->second.at <= kFresh) {
        items = it->second.items;
      }
    }
    if (!items) {
      // The lock is not held while fetching, so a slow host does not block other searches. Two
      // requests missing the same key may both fetch, and the later store wins. Failures return
      // before the store and are not cached.
      base::http::Client http(endpointsForPulls().client);
      auto got = src == "ollama" ? browseOllama(r.context(), http, sort, q) : browseHF(r.context(), http, sort, q);
      if (!got) return writeErr(w, 502, "取不到模型列表：" + got.error().message());
      std::lock_guard lock(cache->mu);
      if (cache->entries.size() > kMaxKeys) cache->entries.clear();
      // The rows are copied into the cache first; the next line moves them out of got, so the
      // order matters.
      cache->entries[key] = cached{clock.Now(), *got};
      items = std::move(*got);
    }
    const fit::Machine m = planMachine(machine->get());
    double gpuGB = 0;
    for (const fit::Device& d : m.Devices) {
      // Unified memory counts for 75% of its total, and the CPU backend is left out. Sizes are in
      // units of 1e9 bytes.
      if (d.Backend != "cpu") gpuGB += double(d.TotalB) / 1e9 * (d.Unified ? 0.75 : 1);
    }
    const double ramGB = double(m.RAMFreeB) / 1e9;
    const bool onlyDealigned = r.query().Get("dealigned") == "1";
    // Starting from an explicit array makes an empty result print as [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (browseItem row : *items) {  // a copy: the cached rows stay as fetched
      if (onlyDealigned && !row.Dealigned) continue;
      row.NeedGB = needGB(row.Size);
      if (row.NeedGB != 0) {
        // With an 8 GB GPU and 16 GB of free RAM, a need of 5.3 is within 7.2 and gives "gpu",
        // 18.7 is within 8 + 12.8 and gives "ram", and 43.1 gives "big".
        if (gpuGB > 0 && row.NeedGB <= 0.9 * gpuGB) {
          row.Fit = "gpu";
        } else if (row.NeedGB <= gpuGB + 0.8 * ramGB) {
          row.Fit = "ram";
        } else {
          row.Fit = "big";
        }
      }
      out.push_back(ToJSON(row));
    }
    writeJSON(w, 200, nlohmann::ordered_json{{"items", out}});
  };
}

}  // namespace client
