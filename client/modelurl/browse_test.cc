/*
 * Checks the parts of model browsing that need no network: the memory estimate, the grouping of
 * Hugging Face rows and the scraping of an Ollama page. Input is inline JSON or HTML passed
 * straight to needGB, hfRows and ollamaRows.
 */
#include "client/modelurl/browse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace client {
namespace {

TEST(NeedGB, FromSizeLabels) {
  // "A3B" and "QX7B" give 0 because "a3" and "q" do not parse as numbers; the list takes its
  // smallest entry.
  const std::pair<const char*, double> cases[] = {
      {"8B", 5.3},  {"30B-A3B", 18.7}, {"8X7B", 34.6}, {"270M", 0.6}, {"E4B", 2.8},
      {"0.6B/1.7B/4B/8B", 0.8}, {"70B", 43.1}, {"A3B", 0}, {"", 0}, {"QX7B", 0},
  };
  for (const auto& [label, want] : cases) EXPECT_DOUBLE_EQ(needGB(label), want) << label;
}

TEST(BrowseRows, HuggingFaceCopiesOfOneModelGroup) {
  // The first two entries differ in the case of their base tag yet must group. The third has the
  // same base but is dealigned, so it keeps its own row, and the last has no base tag and falls
  // back to familyKey.
  const nlohmann::json listed = nlohmann::json::parse(R"([
    {"id":"a/Qwen3-8B-GGUF","downloads":10,"tags":["base_model:quantized:Qwen/Qwen3-8B"],"createdAt":"2025-01-01"},
    {"id":"b/Qwen3-8B-Q4-GGUF","downloads":50,"tags":["base_model:quantized:qwen/qwen3-8b"],"createdAt":"2025-03-01","likes":4},
    {"id":"c/Qwen3-8B-abliterated-GGUF","downloads":5,"tags":["base_model:quantized:Qwen/Qwen3-8B"],"createdAt":"2025-02-01"},
    {"id":"e/bge-m3-GGUF","downloads":1,"pipeline_tag":"feature-extraction","createdAt":"2024-01-01"}
  ])");
  const auto rows = hfRows(listed, "downloads");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Repo, "b/Qwen3-8B-Q4-GGUF") << "the more downloaded copy stands for the group";
  EXPECT_EQ(rows[0].Versions, 2);
  EXPECT_EQ(rows[0].Likes, 4);
  EXPECT_EQ(rows[1].Repo, "c/Qwen3-8B-abliterated-GGUF");
  EXPECT_TRUE(rows[1].Dealigned);
  EXPECT_EQ(rows[2].Kinds, std::vector<std::string>{"embedding"});

  const auto byNew = hfRows(listed, "new");
  // The 2025-01-01 copy was replaced within its group, so its date cannot appear here.
  EXPECT_EQ(byNew[0].Created, "2025-03-01");
  EXPECT_EQ(byNew[1].Created, "2025-02-01");
}

TEST(BrowseRows, OllamaSearchPage) {
  // The second item has no download count but a title ending in " usage", which marks it as cloud.
  // The third links to an outside address, so it must yield no row.
  const std::string page = R"(<html><ul>
    <li x-test-model class="flex"><a href="/library/qwen3" class="group">
      <p class="max-w-lg">  Qwen3 &amp; friends&#39; models  </p>
      <span class="bg-indigo-50 text-indigo-600">tools</span><span class="bg-indigo-50 x">thinking</span>
      <span>0.6b</span><span>1.7b</span><span>4b</span>
      <span title="1,234,567 downloads">1.2M</span><span title="Updated 2 weeks ago">2 weeks ago</span></a></li>
    <li class="flex"><a href="/someone/gpt-oss-cloud"><p>Cloud only</p><span x-test-usage title="cloud usage">c</span></a></li>
    <li class="flex"><a href="https://elsewhere/">no model here</a></li>
  </ul></html>)";
  const auto rows = ollamaRows(page);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Repo, "qwen3");
  // Only the end of the address is checked, as the site base comes from the configured endpoints.
  EXPECT_TRUE(rows[0].URL.ends_with(".com/library/qwen3")) << rows[0].URL;
  EXPECT_EQ(rows[0].Desc, "Qwen3 & friends' models");
  EXPECT_EQ(rows[0].Downloads, 1234567);
  EXPECT_EQ(rows[0].Created, "2 weeks ago");
  EXPECT_EQ(rows[0].Kinds, (std::vector<std::string>{"tools", "thinking"}));
  EXPECT_EQ(rows[0].Size, "0.6B/1.7B/4B");
  EXPECT_EQ(rows[1].Repo, "someone/gpt-oss-cloud");
  EXPECT_EQ(rows[1].Kinds, std::vector<std::string>{"cloud"});
  EXPECT_TRUE(ollamaRows("<html>changed</html>").empty());
}

}  // namespace
}  // namespace client
