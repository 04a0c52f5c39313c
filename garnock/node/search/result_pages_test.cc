#include "garnock/node/search/result_pages.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace garnock {
namespace {

std::string fixture(const std::string& name) {
  return *base::fs::ReadFile(std::string(SEARCH_FIXTURES) + "/" + name);
}

TEST(ResultPages, BingBlocks) {
  auto hits = parseBingPage(fixture("bing.html"));
  ASSERT_EQ(hits.size(), 4u);  // the javascript: link and the empty title are gone
  EXPECT_EQ(hits[0], (searchResult{.Title = "Fish & Chips", .URL = "https://www.example.com/fish/",
                                   .Snippet = "The best fish and chips—since 1921."}));
  EXPECT_EQ(hits[1].URL, "https://Shop.Example.org/Cod#reviews");
  EXPECT_EQ(hits[1].Snippet, "Cod, haddock … plaice.");
  EXPECT_EQ(hits[3].Snippet, "");
  // An invalid byte inside a block does not lose the block.
  auto bad = parseBingPage("<li class=\"b_algo\"><h2><a href=\"https://a.example/\">A\xff</a></h2></li>");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Title, "A\uFFFD");
  EXPECT_TRUE(parseBingPage("<li class=\"b_algo\"><h2><a href=\"https://a.example/\">unclosed").empty());
}

TEST(ResultPages, DuckBlocksUnwrapTheirRedirectLinks) {
  auto hits = parseDuckPage(fixture("duck.html"));
  ASSERT_EQ(hits.size(), 3u);  // the unwrapped javascript: link is gone
  EXPECT_EQ(hits[0].URL, "http://example.com/fish");
  EXPECT_EQ(hits[0].Title, "Fish and chips, the long story");
  EXPECT_EQ(hits[0].Snippet, "A longer snippet about fish and chips than the one Bing shows.");
  EXPECT_EQ(hits[1].URL, "https://tide.example/times");
  EXPECT_EQ(hits[2].Title, "Cod shop (again)");
  // Only the engine's own domain unwraps; a look-alike host is taken as it stands.
  auto other = parseDuckPage(R"(<div class="result__body"><a class="result__a" href="https://evilduckduckgo.com/l/?uddg=https%3A%2F%2Fx.example">T</a></div></div>)");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].URL, "https://evilduckduckgo.com/l/?uddg=https%3A%2F%2Fx.example");
  // An unclosed block runs to the end of the page.
  EXPECT_EQ(parseDuckPage(R"(<div class="result__body"><a class="result__a" href="https://a.example/">A</a>)").size(), 1u);
}

TEST(ResultPages, BlockWords) {
  EXPECT_TRUE(blockPage(fixture("blocked.html")));
  EXPECT_TRUE(blockPage("请完成安全验证"));
  EXPECT_TRUE(blockPage("please solve the CAPTCHA"));
  EXPECT_FALSE(blockPage(fixture("empty.html")));
}

TEST(ResultPages, MergeScoresByPlaceAndNamesEveryEngine) {
  auto hit = [](std::string url, std::string snippet = "") {
    return searchResult{.Title = url, .URL = url, .Snippet = snippet};
  };
  std::map<std::string, std::vector<searchResult>> lists = {
      {"bing", {hit("https://a.example/", "short"), hit("https://b.example/")}},
      {"duckduckgo", {hit("http://www.a.example#x", "a longer one"), hit("https://c.example/", std::string(301, 'x')),
                      hit("https://d.example/")}},
  };
  auto out = merge(lists, 8);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].URL, "https://a.example/");  // 1/4 + 1/4, kept as first seen
  EXPECT_EQ(out[0].Engines, (std::vector<std::string>{"bing", "duckduckgo"}));
  EXPECT_EQ(out[0].Snippet, "a longer one");
  EXPECT_EQ(out[1].URL, "https://b.example/");  // 0.2, ahead of the equal c by first appearance
  EXPECT_EQ(out[2].URL, "https://c.example/");
  EXPECT_EQ(out[2].Snippet, std::string(300, 'x') + "…");
  EXPECT_EQ(out[3].URL, "https://d.example/");
  EXPECT_EQ(merge(lists, 2).size(), 2u);
  // The same key twice in one list names the engine twice.
  auto twice = merge({{"bing", {hit("https://a.example/"), hit("https://a.example")}}}, 8);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].Engines, (std::vector<std::string>{"bing", "bing"}));
}

}  // namespace
}  // namespace garnock
