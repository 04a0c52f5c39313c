/*
 * Reads hits out of Bing and DuckDuckGo result pages with regular expressions and merges the lists
 * into one ranking. Both parsers work alike: repair the UTF-8, cut the page into result blocks,
 * then take link, title and snippet from each block. A block without a usable link or title is
 * skipped, and a missing snippet is left empty. merge then joins hits by normURL, adds up their
 * scores, sorts and shortens them.
 */
#include "garnock/node/search/result_pages.h"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/html_text.h"
#include "base/http/url.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "garnock/node/search/page_text.h"

namespace garnock {

nlohmann::ordered_json searchResult::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "title", Title);
  base::json::Put(o, "url", URL);
  base::json::Put(o, "snippet", Snippet);
  base::json::PutUnlessEmpty(o, "engines", Engines);
  return o;
}

namespace {

// Every non-overlapping match of `block` (one group: the whole block), leftmost first.
std::vector<std::string_view> blocks(std::string_view page, const RE2& block) {
  std::vector<std::string_view> out;
  // The returned views point into `page`, so the parsers keep the repaired page in a local that
  // outlives their loop.
  re2::StringPiece in(page.data(), page.size()), got;
  while (RE2::FindAndConsume(&in, block, &got)) out.emplace_back(got.data(), got.size());
  return out;
}

std::string group1(std::string_view text, const RE2& re) {
  re2::StringPiece g;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &g)) return "";
  return std::string(g.data(), g.size());
}

// `domain` must be lower case, since only the host is folded. The dot test admits
// "html.duckduckgo.com" but not "evilduckduckgo.com".
bool hostIn(const std::string& host, std::string_view domain) {
  std::string h = host;
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return h == domain || (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.');
}

}  // namespace

std::vector<searchResult> parseBingPage(std::string_view raw) {
  static const RE2 block(R"re((?s)(<li class="b_algo".*?</li>))re");
  static const RE2 link(R"re((?s)<h2[^>]*>\s*<a[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  static const RE2 snippet(R"re((?s)class="b_caption.*?<p[^>]*>(.*?)</p>)re");
  const std::string page = base::ToValidUTF8(raw);
  std::vector<searchResult> out;
  for (std::string_view b : blocks(page, block)) {
    re2::StringPiece href, title;
    if (!RE2::PartialMatch(re2::StringPiece(b.data(), b.size()), link, &href, &title)) continue;
    std::string url = httpURL(std::string_view(href.data(), href.size()));
    if (url.empty()) continue;
    searchResult r{.Title = textOf(std::string_view(title.data(), title.size())), .URL = url,
                   .Snippet = textOf(group1(b, snippet))};
    // Tested after textOf, so a title made only of tags or white space counts as empty too.
    if (!r.Title.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<searchResult> parseDuckPage(std::string_view raw, std::string_view domain) {
  // A block ends at two closing div tags in a row or, failing that, at the end of the page.
  static const RE2 block(R"re((?s)(<div class="[^"]*result__body[^"]*".*?(?:</div>\s*</div>|$)))re");
  static const RE2 link(R"re((?s)<a[^>]*class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  static const RE2 snippet(R"re((?s)class="result__snippet"[^>]*>(.*?)</a>)re");
  const std::string page = base::ToValidUTF8(raw);
  std::vector<searchResult> out;
  for (std::string_view b : blocks(page, block)) {
    re2::StringPiece href, title;
    if (!RE2::PartialMatch(re2::StringPiece(b.data(), b.size()), link, &href, &title)) continue;
    // Decoding has to come before parsing, or "&amp;" would spoil the query's parameter names. A
    // link starting with "//" then gets a scheme, because parseWebURL takes only absolute
    // addresses.
    std::string target = base::DecodeHTMLEntities(std::string_view(href.data(), href.size()));
    if (target.starts_with("//")) target = "https:" + target;
    webURL u;
    if (parseWebURL(target, u) && hostIn(u.hostname(), domain)) {
      std::string real = base::http::ParseQuery(u.rawQuery).Get("uddg");
      if (!real.empty()) target = real;
    }
    // Checked after unwrapping, so a redirect that carries a "javascript:" address is dropped as
    // well.
    std::string url = httpURL(target);
    if (url.empty()) continue;
    searchResult r{.Title = textOf(std::string_view(title.data(), title.size())), .URL = url,
                   .Snippet = textOf(group1(b, snippet))};
    if (!r.Title.empty()) out.push_back(std::move(r));
  }
  return out;
}

// Searches the whole markup, not just the visible text, and ignores letter case.
bool blockPage(std::string_view raw) {
  static const RE2 words("(?i)captcha|antispider|unusual traffic|are you a robot|安全验证|异常流量|verify you are human");
  const std::string page = base::ToValidUTF8(raw);
  return RE2::PartialMatch(page, words);
}

std::vector<searchResult> merge(const std::map<std::string, std::vector<searchResult>>& lists, size_t max) {
  struct scored {
    searchResult hit;
    double score = 0;
  };
  std::vector<scored> kept;
  // Maps each normURL key to a position in `kept`; positions stay valid while the vector grows,
  // where pointers would not.
  std::map<std::string, size_t> byKey;
  for (const auto& [engine, hits] : lists) {  // std::map: engine names in sorted order
    for (size_t j = 0; j < hits.size(); ++j) {
      const searchResult& h = hits[j];
      // For a known key emplace changes nothing and returns the earlier entry, so the title and
      // address first seen are kept.
      auto [it, fresh] = byKey.emplace(normURL(h.URL), kept.size());
      if (fresh) kept.push_back({searchResult{.Title = h.Title, .URL = h.URL, .Snippet = h.Snippet}, 0});
      scored& k = kept[it->second];
      // First place in two lists gives 1/4 + 1/4 = 0.5, ahead of a single first place at 0.25 or a
      // second at 0.2.
      k.score += 1.0 / double(j + 4);
      k.hit.Engines.push_back(engine);
      if (h.Snippet.size() > k.hit.Snippet.size()) k.hit.Snippet = h.Snippet;
    }
  }
  // Stable, so equal scores stay in order of first appearance: by engine name, then by place.
  // Sorting must wait until all hits are in, as it makes the positions in `byKey` stale.
  std::stable_sort(kept.begin(), kept.end(), [](const scored& a, const scored& b) { return a.score > b.score; });
  std::vector<searchResult> out;
  for (size_t i = 0; i < kept.size() && i < max; ++i) {
    searchResult r = std::move(kept[i].hit);
    // Cuts by code points, not bytes, so no character is split; 301 become 300 and an ellipsis.
    if (codePoints(r.Snippet) > 300) r.Snippet = std::string(firstCodePoints(r.Snippet, 300)) + "…";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace garnock
