/*
 * Checks how typed text and memory size become a file list, where a file is placed, how the space
 * message reads and how free space is found for folders that do not exist yet. No hub is involved:
 * the lists come from the built-in table, so a change to its names, order or memory limits has to
 * be repeated here.
 */
#include "client/bundles/bundles.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

constexpr int64_t kGiB = 1073741824;

std::vector<std::string> filesOf(const std::vector<bundleFile>& files) {
  std::vector<std::string> out;
  for (const bundleFile& f : files) out.push_back(f.File);
  return out;
}

// The limits are inclusive: exactly 96 GB takes Q8_0 and one byte less takes Q5_0. A typed
// quantisation wins over memory in both directions, with 0 as with 500 GB.
TEST(ResolveBundle, ByMemoryOrByQuantisation) {
  const std::vector<std::string> base = {"qwen3vl_32b_minimax_h3-Q4_K_M.gguf", "vae/minimax_h3_video_vae_fp16.safetensors",
                                         "vae/minimax_h3_audio_vae_fp32.safetensors",
                                         "minimax_h3_turbo_v4_step600_ema.safetensors"};
  struct row {
    std::string text;
    int64_t ram;
    std::string tierFile;
  };
  for (const row& r : std::vector<row>{
           {"minimax-h3", 96 * kGiB, "minimax_h3_fl2va_pruned-Q8_0.gguf"},
           {"minimax-h3", 96 * kGiB - 1, "minimax_h3_fl2va_pruned-Q5_0.gguf"},
           {"minimax-h3", 48 * kGiB - 1, "minimax_h3_fl2va_pruned-Q4_K.gguf"},
           {"minimax-h3", 0, "minimax_h3_fl2va_pruned-Q4_K.gguf"},
           {"  MiniMax-H3 ", 200 * kGiB, "minimax_h3_fl2va_pruned-Q8_0.gguf"},
           {"minimax-h3:", 0, "minimax_h3_fl2va_pruned-Q4_K.gguf"},
           {"minimax-h3:Q5_0", 0, "minimax_h3_fl2va_pruned-Q5_0.gguf"},
           {"minimax-h3:q5_0", 500 * kGiB, "minimax_h3_fl2va_pruned-Q5_0.gguf"},
       }) {
    auto got = resolveBundle(r.text, r.ram);
    ASSERT_TRUE(got) << r.text << ": " << got.error().message();
    EXPECT_TRUE(got->named);
    // The order counts too: the tier's file leads and the shared files follow as in the table.
    std::vector<std::string> want = {r.tierFile};
    want.insert(want.end(), base.begin(), base.end());
    EXPECT_EQ(filesOf(got->files), want) << r.text << " " << r.ram;
  }

  auto other = resolveBundle("minimax-h3:q6_k", 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "minimax-h3 没有 q6_k 这个量化，可以选：q8_0、q5_0、q4_k");

  // The name before the colon is unknown, so the part after it is not looked at and the result is
  // an unnamed choice, not an error.
  auto notBundle = resolveBundle("qwen3:8b", 0);
  ASSERT_TRUE(notBundle);
  EXPECT_FALSE(notBundle->named);
  EXPECT_TRUE(notBundle->files.empty());
}

TEST(ResolveBundle, ResolvedListsAreCopies) {
  auto a = resolveBundle("minimax-h3", 0);
  ASSERT_TRUE(a);
  // Were the list shared with the table, this change would show up in the second call.
  a->files[0].File = "changed";
  auto b = resolveBundle("minimax-h3", 0);
  EXPECT_EQ(b->files[0].File, "minimax_h3_fl2va_pruned-Q4_K.gguf");
}

TEST(BundleDest, KindFolderAndBaseName) {
  EXPECT_EQ(bundleDest("/data/comfy-models", {.File = "vae/minimax_h3_video_vae_fp16.safetensors", .Kind = "vae"}),
            "/data/comfy-models/models/vae/minimax_h3_video_vae_fp16.safetensors");
  EXPECT_EQ(bundleDest("/r", {.File = "a.gguf", .Kind = "diffusion_models"}), "/r/models/diffusion_models/a.gguf");
}

TEST(FmtNeed, BothNumbersInHumanUnits) {
  EXPECT_EQ(fmtNeed(10 * kGiB, 10 * kGiB + kGiB / 2).message(), "磁盘空间不够：还要下载 10.0 GB，这里只剩 10.5 GB");
  // 5 << 20 is 5242880 bytes, shown as 5 MB without a decimal, unlike the GB values above.
  EXPECT_EQ(fmtNeed(5 << 20, 2048).message(), "磁盘空间不够：还要下载 5 MB，这里只剩 2 KB");
}

// Uses the real query. The first path climbs to the temporary folder; the second has no existing
// part and ends at the current folder.
TEST(DiskFreeAt, AFolderStillToBeMadeCountsItsNearestParent) {
  base::fs::TempDir t;
  EXPECT_GT(diskFreeAt()(t.Path("comfy-models/models/vae")), 0);
  EXPECT_GT(diskFreeAt()("relative/not/there"), 0);
}

}  // namespace
}  // namespace client
