// The two result pages the node reads, Bing's web results and DuckDuckGo's HTML results,
// and the merge of their hits into one ranked list. Only the markup the patterns below
// read is relied on; a page is passed through base::ToValidUTF8 first, since RE2's "."
// does not match an invalid byte and a block holding one would be lost.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace garnock {

struct searchResult {
  std::string Title{};                 // "title"
  std::string URL{};                   // "url"
  std::string Snippet{};               // "snippet"
  std::vector<std::string> Engines{};  // "engines", omitted when empty
  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const searchResult&, const searchResult&) = default;
};

std::vector<searchResult> parseBingPage(std::string_view page);
// `domain` is DuckDuckGo's own: its redirect links carry the real address in "uddg".
std::vector<searchResult> parseDuckPage(std::string_view page, std::string_view domain = "duckduckgo.com");

// True when the page shows one of the words of a block or captcha page.
bool blockPage(std::string_view page);

// One list by engine name in, one ranked list out: a hit at place j of an engine scores
// 1/(j+4), hits with the same normURL add up and name every engine that listed them.
std::vector<searchResult> merge(const std::map<std::string, std::vector<searchResult>>& lists, size_t max);

}  // namespace garnock
