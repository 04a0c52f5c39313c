/*
 * Runs fitPick and zhFitReason against the real planner, on model headers built in memory, and
 * checks planMachine and the JSON form by exact values. llama8B makes the one header and version
 * wraps it with a file name and a size, so the versions in a test differ only in those two, and in
 * MmprojB where a test sets it. The memory given to each machine steers which versions fit and why
 * others are rejected.
 */
#include "client/modelurl/pick.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/pull/endpoints.h"
#include "fit/gguf_test_builder.h"
#include "fit/plan.h"
#include <re2/re2.h>

namespace client {
namespace {

fit::Meta llama8B() {
  const std::string bytes = fit::testing::GGUFBuilder()
                                .text("general.architecture", "llama")
                                .u32("llama.block_count", 32)
                                .u32("llama.embedding_length", 4096)
                                .u32("llama.attention.head_count", 32)
                                .u32("llama.attention.head_count_kv", 8)
                                .u32("llama.context_length", 32768)
                                .bytes();
  std::istringstream in(bytes);
  return fit::ReadGGUF(in).value();
}

// The header names no quantisation, so "Q4_K_M" can only come from the file name.
fit::Model version(const std::string& file, int64_t size) {
  fit::Model m = fit::FromMeta(size, file, llama8B());
  m.Name = file;
  return m;
}

// 24 GiB holds either file, about 4.8 and 7.9 GiB, so the test leaves open which one wins and
// builds the expected name from p.Quant.
TEST(FitPick, AFittingVersionNamesThePick) {
  const fit::Machine big{.Devices = {{.Name = "NVIDIA RTX 4090", .Backend = "cuda", .TotalB = 24 * fit::kGiB,
                                      .FreeB = 24 * fit::kGiB}},
                         .RAMFreeB = 32 * fit::kGiB};
  urlPick p{.Repo = "o/M-GGUF", .Source = "hf"};
  std::vector<fit::Model> vs = {version("M-Q4_K_M.gguf", 4900 * fit::kMiB), version("M-Q8_0.gguf", 8100 * fit::kMiB)};
  vs[0].MmprojB = 600;
  fitPick(p, big, vs);
  ASSERT_TRUE(p.Fits) << p.Why;
  EXPECT_EQ(p.Backend, "cuda");
  EXPECT_GE(p.Ctx, 8192);
  EXPECT_GT(p.TokS, 12);
  EXPECT_EQ(p.Name, endpointsForPulls().hfShortHost + "/o/M-GGUF:" + p.Quant);
  // rankPicks compares quality for equality, so unrounded values would hardly ever tie and
  // downloads would not count.
  EXPECT_DOUBLE_EQ(p.quality * 100, std::round(p.quality * 100)) << "two decimals";
  EXPECT_EQ(p.Why, "");
}

// With 1 GiB of RAM and no device neither version fits. The smaller one is listed second, so
// simply taking the first would fail here.
TEST(FitPick, NothingFitsTellsWhyAndTheSmallestVersion) {
  const fit::Machine tiny{.RAMFreeB = fit::kGiB};
  urlPick p{.Repo = "o/M-GGUF", .Source = "hf"};
  std::vector<fit::Model> vs = {version("M-Q8_0.gguf", 8100 * fit::kMiB), version("M-Q4_K_M.gguf", 4900 * fit::kMiB)};
  vs[1].MmprojB = 600;
  fitPick(p, tiny, vs);
  EXPECT_FALSE(p.Fits);
  EXPECT_TRUE(RE2::FullMatch(p.Why, R"(这台电脑放不下或太慢（要 [\d.]+ GB 显存（上下文 \d+），只有 [\d.]+ GB）)")) << p.Why;
  EXPECT_EQ(p.Quant, "Q4_K_M");
  // The 600 bytes of MmprojB come on top of the file's own size.
  EXPECT_EQ(p.Bytes, 4900 * fit::kMiB + 600);
  EXPECT_EQ(p.Name, "") << "no pull name without a plan";

  // With no versions fitPick returns before it asks the planner, so the reason has no bracketed
  // detail.
  urlPick none;
  fitPick(none, tiny, {});
  EXPECT_EQ(none.Why, "没有能用的 GGUF 文件");
}

// On 2 GiB the Q4_K_M file lacks memory, while Q2_K falls to the quality floor. The reason shown
// is the memory one, yet Quant still names Q2_K, because reason and smallest version are chosen
// apart.
TEST(FitPick, AMemoryShortageOutranksTheQualityFloor) {
  const fit::Machine small{.Devices = {{.Name = "GPU", .Backend = "cuda", .TotalB = 2 * fit::kGiB, .FreeB = 2 * fit::kGiB}},
                           .RAMFreeB = fit::kGiB};
  urlPick p{.Repo = "o/M-GGUF", .Source = "hf"};
  fitPick(p, small, {version("M-Q4_K_M.gguf", 4900 * fit::kMiB), version("M-Q2_K.gguf", 3000 * fit::kMiB)});
  EXPECT_FALSE(p.Fits);
  EXPECT_TRUE(p.Why.starts_with("这台电脑放不下或太慢（要 ")) << p.Why;
  EXPECT_NE(p.Why.find(" GB 显存（上下文 "), std::string::npos) << p.Why;
  EXPECT_EQ(p.Quant, "Q2_K");
}

TEST(FitPick, ChineseReasonsForThePlannersOwnTexts) {
  // Real rejections of the planner, so a change of its wording shows here.
  const fit::Machine small{.Devices = {{.Name = "GPU", .Backend = "cuda", .TotalB = 2 * fit::kGiB, .FreeB = 2 * fit::kGiB}},
                           .RAMFreeB = fit::kGiB};
  std::vector<fit::Model> vs = {version("M-Q4_K_M.gguf", 4900 * fit::kMiB), version("M-Q2_K.gguf", 3000 * fit::kMiB)};
  // With a size of 0 the planner rejects the version for an incomplete header, which brings out
  // the third text.
  fit::Model broken = version("M-Q8_0.gguf", 0);
  vs.push_back(broken);
  const fit::Choice c = fit::Choose(small, vs, fit::DefaultRequirements());
  ASSERT_EQ(c.Rejected.size(), 3u);
  EXPECT_TRUE(RE2::FullMatch(zhFitReason(c.Rejected[0].Reason), R"(要 [\d.]+ GB 显存（上下文 \d+），只有 [\d.]+ GB)"))
      << zhFitReason(c.Rejected[0].Reason);
  EXPECT_EQ(zhFitReason(c.Rejected[1].Reason), "Q2_K 量化太狠，质量不够");
  EXPECT_EQ(zhFitReason(c.Rejected[2].Reason), "文件头不完整");

  // Here both versions have room, so the one not chosen is rejected only for ranking lower.
  const fit::Machine roomy{.Devices = {{.Name = "GPU", .Backend = "cuda", .TotalB = 24 * fit::kGiB, .FreeB = 24 * fit::kGiB}},
                           .RAMFreeB = 32 * fit::kGiB};
  const fit::Choice two = fit::Choose(roomy, std::vector<fit::Model>{version("M-Q4_K_M.gguf", 4900 * fit::kMiB),
                                                                    version("M-Q8_0.gguf", 8100 * fit::kMiB)},
                                      fit::DefaultRequirements());
  ASSERT_EQ(two.Rejected.size(), 1u);
  EXPECT_TRUE(zhFitReason(two.Rejected[0].Reason).ends_with(" 更好")) << two.Rejected[0].Reason;
  // From here on the reasons are written by hand, as the machines above do not produce them.
  EXPECT_EQ(zhFitReason("does not fit"), "放不下");
  EXPECT_EQ(zhFitReason("fits, but about 7 tokens/s is below the 12 the interactive floor asks"),
            "放得下，但每秒约 7 字，低于聊天要的 12 字");
  EXPECT_EQ(zhFitReason("something new"), "something new");
}

// Takes each vendor branch once: "apple" becomes unified though the profile does not say so, and
// "intel" lands in the last branch and keeps its own flag.
TEST(PlanMachine, DevicesAndMemory) {
  MachineProfile prof{.GPUs = {{.Name = "M3", .Vendor = "apple", .TotalGiB = 16},
                               {.Name = "RTX", .Vendor = "nvidia", .TotalGiB = 23.5},
                               {.Name = "Arc", .Vendor = "intel", .TotalGiB = 8, .Unified = true}},
                      .RAMGiB = 31.9};
  const fit::Machine m = planMachine(prof);
  ASSERT_EQ(m.Devices.size(), 3u);
  EXPECT_EQ(m.Devices[0].Backend, "metal");
  EXPECT_TRUE(m.Devices[0].Unified);
  EXPECT_EQ(m.Devices[1].Backend, "cuda");
  EXPECT_EQ(m.Devices[1].FreeB, int64_t(23.5 * fit::kGiB));
  EXPECT_EQ(m.Devices[2].Backend, "vulkan");
  EXPECT_TRUE(m.Devices[2].Unified);
  // 31.9 has no exact binary form, so the expected value repeats the code's expression in order to
  // truncate the same way.
  EXPECT_EQ(m.RAMFreeB, int64_t(31.9 * double(fit::kGiB)));
}

// Compares the whole string, so key order counts as well; ordered_json keeps the order of
// insertion. quality is set to show that it stays out, and others is an empty array instead of
// being absent.
TEST(URLPickJSON, EmptyKeysAreLeftOut) {
  urlResult r{.Input = "x", .Base = "b", .Best = urlPick{.Repo = "o/r", .Source = "hf", .quality = 2.5}};
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"input":"x","base":"b","best":{"name":"","repo":"o/r","source":"hf","dealigned":false,"fits":false},"others":[]})");
}

}  // namespace
}  // namespace client
