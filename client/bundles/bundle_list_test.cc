/*
 * Checks the pasted-list parser and its helpers on plain text, then the completion step against a
 * local hub. The pure functions use tables of inputs and expected answers. For the rest, a fixture
 * starts a hub, directs the global pull endpoints to it and publishes small files whose content is
 * their own path, so digests and sizes can be computed in the test. The endpoints are restored
 * after each test.
 */
#include "client/bundles/bundle_list.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "client/pull/endpoints.h"
#include "client/test_support/hub_rig.h"

namespace client {
namespace {

// Holds the three fields that the parser sets, so digest, size and note stay out of the
// comparison. googletest uses the operators to compare lists and to print them on a mismatch.
struct listed {
  std::string repo, file, kind;
  friend bool operator==(const listed&, const listed&) = default;
};
std::ostream& operator<<(std::ostream& o, const listed& l) { return o << l.repo << " " << l.file << " " << l.kind; }

std::vector<listed> parsed(const std::string& text) {
  auto got = parseBundleList(text);
  // The check is not fatal, so a failed parse yields an empty list and the remaining rows still
  // run.
  EXPECT_TRUE(got) << got.error().message();
  std::vector<listed> out;
  if (got) {
    for (const bundleFile& f : *got) out.push_back({f.Repo, f.File, f.Kind});
  }
  return out;
}

TEST(ParseBundleList, RepositoriesFilesAndFolders) {
  struct row {
    std::string text;
    std::vector<listed> want;
  };
  // Between them the rows cover how a repository carries over to later lines, how a line's own
  // repository replaces it, and how a named folder beats the guess: "umt5" alone would give
  // "text_encoders", but "models/clip" makes it "clip".
  for (const row& r : std::vector<row>{
           // The target path is where the file goes, not a second file.
           {"unsloth/MiniMax-H3-GGUF\n"
            "minimax_h3_fl2va_pruned-Q8_0.gguf -> models/diffusion_models/minimax_h3_fl2va_pruned-Q8_0.gguf\n",
            {{"unsloth/MiniMax-H3-GGUF", "minimax_h3_fl2va_pruned-Q8_0.gguf", "diffusion_models"}}},
           // A folder inside the repository stays in the path and is no repository.
           {"Repo: unsloth/MiniMax-H3-GGUF\r\nvae/minimax_h3_video_vae_fp16.safetensors\r\n",
            {{"unsloth/MiniMax-H3-GGUF", "vae/minimax_h3_video_vae_fp16.safetensors", "vae"}}},
           // Either host name gives the bare repository; a repository on the file's own line counts.
           {"https://huggingface.co/Comfy-Org/flux_text: clip_l.safetensors\n"
            "hf.co/Kijai/WanVideo_comfy umt5-xxl-enc-bf16.safetensors into models/clip\n",
            {{"Comfy-Org/flux_text", "clip_l.safetensors", "text_encoders"},
             {"Kijai/WanVideo_comfy", "umt5-xxl-enc-bf16.safetensors", "clip"}}},
           // The leftmost of two repositories; a line of only a repository adds nothing.
           {"from a/one or b/two\nc/three\nx_lora.safetensors and y.pth\n",
            {{"c/three", "x_lora.safetensors", "loras"}, {"c/three", "y.pth", "diffusion_models"}}},
           {"a/one b/two: z.ckpt\n", {{"a/one", "z.ckpt", "diffusion_models"}}},
           // Capital extensions are not recognised.
           {"o/r\nBIG.GGUF\nsmall.gguf\n", {{"o/r", "small.gguf", "diffusion_models"}}},
       }) {
    EXPECT_EQ(parsed(r.text), r.want) << r.text;
  }
}

TEST(ParseBundleList, Failures) {
  // A repository counts from its own line onwards, so the one on the second line cannot serve the
  // file on the first.
  auto early = parseBundleList("first model.gguf\nowner/repo\n");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "model.gguf 前面没有写是哪个仓库（作者/仓库名）");
  // Four ways to end with no file: empty text, a repository alone, a path that is just a target
  // under "models/", and an extension in capitals.
  for (const char* text : {"", "owner/repo only\n", "o/r\nmodels/vae/x.safetensors\n", "o/r\nMODEL.GGUF"}) {
    auto none = parseBundleList(text);
    ASSERT_FALSE(none) << text;
    EXPECT_EQ(none.error().message(), "清单里没找到模型文件（.gguf、.safetensors…）");
  }
}

TEST(GuessKind, FromTheBaseName) {
  // "lora_vae.pt" shows that "lora" is tested before "vae". A trailing slash is dropped before the
  // base name is taken, and an empty path falls through to the default.
  for (const auto& [path, kind] : std::vector<std::pair<std::string, std::string>>{
           {"loras/Style_LoRA.safetensors", "loras"},
           {"lora_vae.pt", "loras"},
           {"VAE/Flux_VAE.safetensors", "vae"},
           {"vae/x.gguf", "diffusion_models"},  // only the base name counts
           {"t5xxl_fp16.safetensors", "text_encoders"},
           {"Qwen2.5-VL.gguf", "text_encoders"},
           {"clip_l.safetensors/", "text_encoders"},
           {"", "diffusion_models"},
           {"flux1-dev-Q8_0.gguf", "diffusion_models"}}) {
    EXPECT_EQ(guessKind(path), kind) << path;
  }
}

TEST(QuantNeighbours, SameFamilyThenTheOneBelow) {
  // The lower-case label is raised first, and its tail "_0" does not change the order of the
  // answers.
  EXPECT_EQ(quantNeighbours("q5_0"), (std::vector<std::string>{"Q5_K_M", "Q5_K", "Q5_K_S", "Q5_0", "Q5_1", "Q4_K_M",
                                                               "Q4_K", "Q4_K_S", "Q4_0", "Q4_1"}));
  // These three have no neighbours: one begins with "I", one has no digit after the "Q", and one
  // begins with "F".
  EXPECT_TRUE(quantNeighbours("IQ4_XS").empty());
  EXPECT_TRUE(quantNeighbours("Q").empty());
  EXPECT_TRUE(quantNeighbours("F16").empty());
}

TEST(PickListed, ExactNameThenNearestQuantisation) {
  // "model-" exists as Q4_K_M and Q5_K_S, while the Q6_K entry belongs to another model and must
  // not be offered for it.
  const std::vector<hfFile> listing = {{.Path = "gguf/model-Q4_K_M.gguf"},
                                       {.Path = "model-Q5_K_S.gguf"},
                                       {.Path = "other-Q6_K.gguf"},
                                       {.Path = "split/vae.safetensors"}};
  struct row {
    std::string wanted, got;  // got empty: no answer
  };
  // For "model-Q6_K.gguf" the Q6 names find nothing with that prefix, so the search steps down and
  // stops at Q5_K_S. From Q8_0 it reaches only Q7, which is not listed, so there is no answer.
  // "model-Q4_0.gguf" gets Q4_K_M because that comes first among its neighbours.
  for (const row& r : std::vector<row>{{"model-Q5_K_M.gguf", "model-Q5_K_S.gguf"},
                                       {"Model-Q5_K_M.gguf", ""},  // the prefix is compared with its case
                                       {"vae.safetensors", "split/vae.safetensors"},
                                       {"x/gguf/model-Q4_K_M.gguf", "gguf/model-Q4_K_M.gguf"},
                                       {"model-Q4_0.gguf", "gguf/model-Q4_K_M.gguf"},
                                       {"model-Q6_K.gguf", "model-Q5_K_S.gguf"},
                                       {"model-Q8_0.gguf", ""},
                                       {"model-IQ4_XS.gguf", ""},
                                       {"model.gguf", ""}}) {
    const std::optional<hfFile> got = pickListed(listing, r.wanted);
    EXPECT_EQ(got ? got->Path : "", r.got) << r.wanted;
  }
}

class FillBundleListTest : public ::testing::Test {
 protected:
  // The hub works inside `tmp`, so `tmp` has to be declared before it: members are built in that
  // order and destroyed in reverse.
  FillBundleListTest() : hub(testing::StartHub(tmp)) {
    // The endpoints are global, so the previous values are kept for the destructor and do not leak
    // into other tests.
    saved = endpointsForPulls();
    // Both bases lead to the same hub, so a request to either one is recorded there.
    endpointsForPulls().hfBases = {hub.url, hub.url};
    http = std::make_unique<base::http::Client>(testing::TrustingHubs({&hub}));
  }
  ~FillBundleListTest() override { endpointsForPulls() = saved; }

  // The flag beside each path is passed on as "lfs". An entry without it is listed with no digest,
  // which the failure test relies on.
  void publish(const std::string& repo, const std::vector<std::pair<std::string, bool>>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, lfs] : files) {
      // The counter gives each file a flat, unique local name, since published paths may contain
      // slashes or repeat between repositories.
      const std::string local = tmp.Path("f" + std::to_string(++made));
      EXPECT_TRUE(base::fs::WriteAtomic(local, path, 0644));  // its own path as content
      list.push_back({{"path", path}, {"file", local}, {"lfs", lfs}});
    }
    testing::Steer(hub, "hf", {{"repo", repo}, {"files", list}});
  }
  // Counts the recorded requests for this repository's file tree; each comparison adds one or
  // zero.
  int listings(const std::string& repo) {
    int n = 0;
    const nlohmann::json seen = testing::Steer(hub, "requests");
    for (const auto& r : seen["requests"]) n += r["path"] == "/api/models/" + repo + "/tree/main";
    return n;
  }

  base::fs::TempDir tmp;
  testing::Hub hub;
  std::unique_ptr<base::http::Client> http;
  pullEndpoints saved;
  int made = 0;
};

TEST_F(FillBundleListTest, PathsDigestsSizesAndNotes) {
  // Q5_K_M is absent, so both a Q5_K_S and a Q4_K_M are on offer, and the same family must win
  // although the other comes first in the list.
  publish("o/pics", {{"unet/model-Q4_K_M.gguf", true}, {"model-Q5_K_S.gguf", true}, {"vae/ae.safetensors", true},
                     {"README.md", false}});
  auto files = parseBundleList("o/pics\nmodel-Q5_K_M.gguf\nae.safetensors into models/vae\n");
  ASSERT_TRUE(files);
  auto got = fillBundleList(base::Background(), *http, *files);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].File, "model-Q5_K_S.gguf");
  EXPECT_EQ((*got)[0].Note, "仓库里没有 model-Q5_K_M.gguf，换成最接近的 model-Q5_K_S.gguf");
  EXPECT_EQ((*got)[0].SHA256, base::HexEncode(base::crypto::SHA256("model-Q5_K_S.gguf")));
  EXPECT_EQ((*got)[0].Size, int64_t(std::string("model-Q5_K_S.gguf").size()));
  // The pasted name had no folder, so the path now comes from the listing. The base name is the
  // same, hence no note.
  EXPECT_EQ((*got)[1].File, "vae/ae.safetensors");
  EXPECT_EQ((*got)[1].Note, "");
  // The folder named in the text survives the completion step, which replaces path, digest and
  // size but not the kind.
  EXPECT_EQ((*got)[1].Kind, "vae");
  // One listing for both files: hfTree asks each of the two bases once.
  EXPECT_GE(listings("o/pics"), 1);
  // A separate listing for each of the two files could take four requests.
  EXPECT_LE(listings("o/pics"), 2);
}

TEST_F(FillBundleListTest, Failures) {
  publish("o/pics", {{"model-Q4_K_M.gguf", true}, {"notes.bin", false}});
  // The label exists in the repository, but under the prefix "model-", and a different model is no
  // substitute.
  auto missing = fillBundleList(base::Background(), *http, {{.Repo = "o/pics", .File = "other-Q4_K_M.gguf"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "o/pics 里没有 other-Q4_K_M.gguf");

  // The file is found by name and still refused, because its entry carries no digest.
  auto raw = fillBundleList(base::Background(), *http, {{.Repo = "o/pics", .File = "notes.bin"}});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "notes.bin 没有给出 sha256，没法校验，不下载");

  // This repository was never published, so the failure comes from fetching the listing, before a
  // name is compared.
  auto gone = fillBundleList(base::Background(), *http, {{.Repo = "o/gone", .File = "x.gguf"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("拿不到 o/gone 的文件列表")) << "the listing's own error";
}

}  // namespace
}  // namespace client
