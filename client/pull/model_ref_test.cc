/*
 * Tests how text and web answers turn into model references, manifests and pull plans. Parsing a
 * pasted reference and reading a manifest body work on strings alone. The other cases go through a
 * local hub: the fixture writes small model files and points the registry and site addresses at
 * that hub, each test steers what the hub will answer, and only then is the client code called.
 */
#include "client/pull/model_ref.h"

#include <gtest/gtest.h>

#include "client/pull/endpoints.h"
#include "client/test_support/hub_rig.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

// The fields of `want` are the source, the repository, the quantisation and the tag. Ollama names
// are lowered, a bare one gains `library/`, and a missing tag becomes `latest`. Hugging Face names
// keep their case, the quantisation is raised to capitals, and nothing is filled in when it is
// absent.
TEST(ParseModelRef, PastedReferences) {
  struct Case {
    std::string text;
    modelRef want;
  } cases[] = {
      {"ollama run qwen3:8b", {"ollama", "library/qwen3", "", "8b"}},
      {"  ollama pull someone/Model ", {"ollama", "someone/model", "", "latest"}},
      {"https://ollama.com/library/qwen3", {"ollama", "library/qwen3", "", "latest"}},
      {"https://registry.ollama.ai/v2/library/qwen3/manifests/8b", {"ollama", "library/qwen3", "", "8b"}},
      {"https://ollama.com/library/qwen3/tags", {"ollama", "library/qwen3", "", "latest"}},
      {"ollama.com/Someone/Qwen3:8B", {"ollama", "someone/qwen3", "", "8b"}},
      {"https://www.HuggingFace.co/Owner/Repo-GGUF/resolve/main/sub/Model-Q5_K_M.gguf?download=true",
       {"hf", "Owner/Repo-GGUF", "Q5_K_M", ""}},
      {"https://huggingface.co/Owner/Repo-GGUF/", {"hf", "Owner/Repo-GGUF", "", ""}},
      {"https://hf-mirror.com/Owner/Repo-GGUF/tree/main", {"hf", "Owner/Repo-GGUF", "", ""}},
      {"hf.co/Owner/Repo-GGUF:q8_0", {"hf", "Owner/Repo-GGUF", "Q8_0", ""}},
  };
  for (const Case& c : cases) {
    auto got = parseModelRef(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A bare `qwen3:8b` is refused although `ollama run qwen3:8b` is accepted above, and a
  // discussion page is refused although its address names a repository.
  for (const char* bad : {"https://huggingface.co/Owner/Repo-GGUF/discussions/3", "qwen3:8b", "https://example.com/a/b"}) {
    auto got = parseModelRef(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              "认不出这个网址：请贴 Hugging Face 的模型页（huggingface.co/作者/仓库）或 Ollama 的模型页（ollama.com/library/名字）");
  }
}

// The Ollama registry and web site are one hub stand-in.
class OllamaSide : public ::testing::Test {
 protected:
  OllamaSide() : hub(testing::StartHub(tmp)), http(testing::TrustingHubs({&hub})) {
    // `endpointsForPulls()` hands out state shared by the whole process, so it is copied before
    // the change and put back by the destructor; otherwise later tests would talk to a hub that is
    // gone.
    saved = endpointsForPulls();
    endpointsForPulls().ollamaRegistryBase = hub.url;
    endpointsForPulls().ollamaSiteBase = hub.url;
    EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path("model"), "weights", 0644));
    EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path("proj1"), "first projector", 0644));
    EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path("proj2"), "second projector", 0644));
  }
  ~OllamaSide() override { endpointsForPulls() = saved; }

  base::fs::TempDir tmp;
  testing::Hub hub;
  base::http::Client http;
  pullEndpoints saved;
};

TEST(OlManifestFrom, LayersAndMembersOfTheWrongType) {
  const std::string model = "application/vnd.ollama.image.model", digest = "sha256:" + std::string(64, 'c');
  // `size` is spliced in as raw JSON, so a caller can pass a number in any notation or, with its
  // own quotes, a string.
  auto layer = [&](std::string size) {
    return R"({"layers":[{"mediaType":")" + model + R"(","digest":")" + digest + R"(","size":)" + size + "}]}";
  };
  auto good = olManifestFrom(layer("42"), "library/m", "1b");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->model.Digest, digest);
  EXPECT_EQ(good->model.Size, 42);
  EXPECT_FALSE(good->projector);
  // All three are valid JSON numbers that cannot be a byte count in an int64_t: 1e300 and -1e30
  // lie outside its range, and 1.5 has a fraction.
  for (const std::string size : {"1e300", "1.5", "-1e30"}) {
    EXPECT_EQ(olManifestFrom(layer(size), "library/m", "1b").error().message(),
              "Ollama 清单读不懂：a layer's size is not a whole number")
        << size;
  }
  EXPECT_TRUE(olManifestFrom(layer("\"7\""), "library/m", "1b").error().message().starts_with("Ollama 清单读不懂：")) << "a size as text";
  EXPECT_EQ(olManifestFrom(R"({"layers":{}})", "library/m", "1b").error().message(), "Ollama 清单读不懂：layers is not a list");
}

TEST_F(OllamaSide, ManifestsAndPlans) {
  const std::string model = "application/vnd.ollama.image.model";
  const std::string projector = "application/vnd.ollama.image.projector";
  // Only the second model layer is usable, since the first lacks a full SHA-256 digest; a size of
  // 7, the length of `weights`, shows that it was taken. Both projectors are usable and the later
  // one wins. The template layer is passed over.
  testing::Steer(hub, "ollama",
                 {{"repo", "library/qwen3"},
                  {"tag", "8b"},
                  {"layers",
                   {{{"mediaType", model}, {"digest", "sha256:short"}, {"size", 3}},
                    {{"mediaType", model}, {"file", tmp.Path("model")}},
                    {{"mediaType", projector}, {"file", tmp.Path("proj1")}},
                    {{"mediaType", projector}, {"file", tmp.Path("proj2")}},
                    {{"mediaType", "application/vnd.ollama.image.template"}, {"digest", "sha256:" + std::string(64, 'b')}}}}});
  testing::Steer(hub, "ollama",
                 {{"repo", "library/bad"}, {"tag", "latest"},
                  {"layers", {{{"mediaType", model}, {"digest", "md5:abc"}, {"size", 3}}}}});

  bool recognised = false;
  auto plan = resolveOllama(base::Background(), http, " Ollama.com/Library/Qwen3:8B ", recognised);
  ASSERT_TRUE(recognised);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Name, "ollama.com/library/qwen3:8b");
  EXPECT_EQ(plan->From, plan->Name);
  EXPECT_EQ(plan->Main.Size, 7);
  EXPECT_EQ(plan->Main.URL, hub.url + "/v2/library/qwen3/blobs/sha256:" + plan->Main.SHA256);
  ASSERT_TRUE(plan->MMProj);
  EXPECT_EQ(plan->MMProj->Size, 16) << "the later projector";
  EXPECT_TRUE(plan->Parts.empty());
  const nlohmann::json seen = testing::Steer(hub, "requests")["requests"];
  EXPECT_EQ(seen[0]["accept"], "application/vnd.docker.distribution.manifest.v2+json");

  // The flag is still true from the call before, so this also shows that it is written on a miss.
  // A miss comes back without an error, so a caller has to read the flag before the plan.
  auto noTag = resolveOllama(base::Background(), http, "ollama.com/library/qwen3", recognised);
  EXPECT_FALSE(recognised) << "the tag is required";
  EXPECT_TRUE(noTag);

  EXPECT_EQ(olManifestOf(base::Background(), http, "library/bad", "latest").error().message(),
            "library/bad:latest 里没有模型文件");
  EXPECT_EQ(olManifestOf(base::Background(), http, "library/none", "1b").error().message(),
            "Ollama 上没有 library/none:1b");
  // The name is well formed, so a failing host gives an error with the flag still true, not an
  // unrecognised name.
  testing::Steer(hub, "fault", {{"status", 500}});
  auto broken = resolveOllama(base::Background(), http, "ollama.com/library/qwen3:8b", recognised);
  EXPECT_TRUE(recognised);
  EXPECT_EQ(broken.error().message(), "Ollama 仓库：500 Internal Server Error");
}

TEST_F(OllamaSide, PullCountsOfModelPages) {
  // K and M scale by a thousand and a million, so 1.2M gives 1200000. A number that does not
  // parse, or one not followed by `Downloads`, gives 0, the same as a missing page.
  const std::pair<std::string, int64_t> cases[] = {
      {"<div><span class=\"x\"> 1.2M </span>\n  <span>&nbsp;Downloads</span></div>", 1200000},
      {"<span>950</span><span>&nbsp;Downloads</span>", 950},
      {"<span>3.5K</span> <span class=\"a\">&nbsp;Downloads and more</span>", 3500},
      {"<span>1.2.3M</span><span>&nbsp;Downloads</span>", 0},
      {"<span>12M</span><span>Pulls</span>", 0},
  };
  int i = 0;
  for (const auto& [html, want] : cases) {
    const std::string repo = "library/m" + std::to_string(++i);
    testing::Steer(hub, "page", {{"repo", repo}, {"html", html}});
    EXPECT_EQ(olPulls(base::Background(), http, repo), want) << html;
  }
  EXPECT_EQ(olPulls(base::Background(), http, "library/missing"), 0);
}

TEST_F(OllamaSide, GGUFHeaderFromTheFirstBytes) {
  testing::Steer(hub, "hf", {{"repo", "o/r"}, {"files", {{{"path", "m.gguf"}, {"file", TEST_MODEL}}}}});
  auto meta = ggufHead(base::Background(), http, hub.url + "/o/r/resolve/main/m.gguf");
  ASSERT_TRUE(meta) << meta.error().message();
  // A byte range includes both ends, so 33554431 is the last offset of the first 32 MiB (32 × 1024
  // × 1024 = 33554432).
  EXPECT_EQ(testing::Steer(hub, "requests")["requests"].back()["range"], "bytes=0-33554431");
  auto missing = ggufHead(base::Background(), http, hub.url + "/o/r/resolve/main/none.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "404 Not Found");
}

}  // namespace
}  // namespace client
