#include "fit/plan.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fit {
namespace {

const Quant kQ4 = QuantByName("Q4_K_M").first;

Machine one4090(int64_t ramFreeB) {
  return {.Devices = {{.Name = "NVIDIA GeForce RTX 4090",
                       .Backend = "cuda",
                       .TotalB = 24 * kGiB,
                       .FreeB = 23 * kGiB}},
          .RAMFreeB = ramFreeB};
}

// A dense version with 8 key/value heads of width 128.
Model dense(std::string name, double sizeBytes, int64_t layers, Quant q = kQ4) {
  return {.Name = std::move(name),
          .SizeBytes = static_cast<int64_t>(sizeBytes),
          .Quant = std::move(q),
          .Layers = layers,
          .KVHeads = 8,
          .HeadDim = 128};
}

TEST(CtxSteps, HalvingsDownToTheMinimum) {
  struct Case {
    int64_t ctx, minCtx, ctxMax;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {16384, 8192, 32768, {16384, 8192}},
      {100000, 8192, 0, {100000, 50000, 25000, 12500, 8192}},
      {12000, 8192, 0, {12000, 8192}},
      {8192, 8192, 0, {8192}},
      {16384, 8192, 10000, {10000, 8192}},  // capped by the trained context
      {16384, 8192, 4096, {8192}},          // raised to the minimum
      {0, 8192, 0, {8192}},
      // A minimum below 1 counts as 1, so the halving ends.
      {8, 0, 0, {8, 4, 2, 1}},
      {0, -5, 0, {1}},
      {5, 1, 0, {5, 2, 1}},
  };
  for (const Case& c : cases) {
    Model m{.CtxMax = c.ctxMax};
    Requirements req{.MinCtx = c.minCtx, .Ctx = c.ctx};
    EXPECT_EQ(ctxSteps(m, req), c.want) << c.ctx << " " << c.minCtx << " " << c.ctxMax;
  }
  // The longest possible request still ends after 64 steps at most.
  Requirements huge{.MinCtx = 1, .Ctx = std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(ctxSteps({}, huge).size(), 63u);
}

TEST(Offloads, ModesByPoolAndModel) {
  Model denseModel{.Experts = 1};
  Model moe{.Experts = 8};
  Requirements req = DefaultRequirements();
  pool gpu{.Backend = "cuda"};
  using V = std::vector<Offload>;
  EXPECT_EQ(offloads(gpu, denseModel, req), (V{"", "layers"}));
  EXPECT_EQ(offloads(gpu, moe, req), (V{"", "moe", "layers"}));
  EXPECT_EQ(offloads({.Backend = "metal", .Unified = true}, moe, req), (V{""}));
  EXPECT_EQ(offloads({.Backend = "cpu"}, moe, req), (V{""}));
  req.AllowOffload = false;
  EXPECT_EQ(offloads(gpu, moe, req), (V{""}));
}

// One version alone on a machine, with the default request unless the case changes it.
struct PlanCase {
  const char* what;
  Machine machine;
  Model model;
  Requirements req;
  // The plan's figures.
  std::string backend;
  int64_t ctx, slots;
  std::string kv, offload;
  double gpuLayers;
  int64_t memB, ramB;  // -1: not checked
  double quality;
  std::vector<std::string> notes;
};

TEST(Choose, PlansOfOneVersion) {
  Requirements def = DefaultRequirements();
  Requirements q8Only = def;
  q8Only.KVTypes = {"q8_0"};
  Requirements noFloor = def;
  noFloor.Interactive = false;
  Model moe{.Name = "moe",
            .SizeBytes = 30000000000,
            .MmprojB = 100000000,
            .Quant = kQ4,
            .Layers = 48,
            .KVHeads = 4,
            .HeadDim = 128,
            .Experts = 128,
            .Active = 8,
            .HostB = 300000000,
            .ParamsB = 30};
  Model shortCtx = dense("short", 4.9e9, 32);
  shortCtx.CtxMax = 4096;

  const PlanCase cases[] = {
      // (1.5 + log10(8.016)) × 0.96 on a fast card, everything as asked.
      {"8B on a fast card", one4090(32 * kGiB), dense("8b", 4.9e9, 32), def, "cuda", 16384,
       2, "f16", "", 1, 4900000000 + 4294967296 + 257949696, 0, 2.3078181195809635, {}},
      {"8B with a q8_0 cache", one4090(32 * kGiB), dense("8b", 4.9e9, 32), q8Only, "cuda",
       16384, 2, "q8_0", "", 1, -1, 0, 2.3078181195809635 * 0.998,
       {"cache stored as q8_0"}},
      // Two slots at 16384 do not fit; one slot at 16384 comes before halving the context.
      {"one slot fits", one4090(32 * kGiB), dense("31b", 19e9, 32), def, "cuda", 16384, 1,
       "f16", "", 1, 19000000000 + 2147483648 + 257949696, 0, 2.8728333396683063,
       {"1 parallel slots instead of 2"}},
      {"trained context below the minimum", one4090(32 * kGiB), shortCtx, def, "cuda", 8192,
       2, "f16", "", 1, -1, 0, 2.3078181195809635, {"context 8192 instead of 16384"}},
      // The experts stay in system memory; 12.35 tokens/s costs 0.01 per token below 20.
      {"experts in system memory", one4090(64 * kGiB), moe, def, "cuda", 16384, 2, "f16",
       "moe", 1, 6879175168, 26700000000, 2.388198606275436,
       {"experts kept in system memory"}},
      // 29 of 64 layers on the card, the rest on the processor; the processor alone has
      // too little memory for the whole model.
      {"layers split", one4090(40 * kGiB), dense("40b", 40e9, 64), noFloor, "cuda", 16384,
       2, "f16", "layers", 29.0 / 64, 22275263808, 26572620480, 2.8933190308756855,
       {"45% of the layers on the accelerator"}},
      {"processor only", {.RAMFreeB = 32 * kGiB, .RAMBandGBs = 100}, dense("8b", 4.9e9, 32),
       noFloor, "cpu", 16384, 2, "f16", "", 1, 4900000000 + 4294967296 + 257949696, 0, -1,
       {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Model versions[] = {c.model};
    Choice got = Choose(c.machine, versions, c.req);
    ASSERT_TRUE(got.Plan) << got.Plan.error().message() << ": "
                          << (got.Rejected.empty() ? "" : got.Rejected[0].Reason);
    EXPECT_TRUE(got.Rejected.empty());
    const Plan& p = *got.Plan;
    EXPECT_EQ(p.Model.Name, c.model.Name);
    EXPECT_EQ(p.Backend, c.backend);
    EXPECT_EQ(p.Ctx, c.ctx);
    EXPECT_EQ(p.Slots, c.slots);
    EXPECT_EQ(p.KV, c.kv);
    EXPECT_EQ(p.Offload, c.offload);
    EXPECT_EQ(p.GPULayers, c.gpuLayers);
    if (c.memB >= 0) {
      EXPECT_EQ(p.MemB, c.memB);
    }
    if (c.ramB >= 0) {
      EXPECT_EQ(p.RAMB, c.ramB);
    }
    if (c.quality >= 0) {
      EXPECT_DOUBLE_EQ(p.Quality, c.quality);
    }
    EXPECT_EQ(p.Notes, c.notes);
    EXPECT_FALSE(p.Degraded);
    EXPECT_GT(p.DecodeTokS, 0);
    EXPECT_GT(p.PrefillTokS, 0);
  }
}

TEST(Choose, LowQualityFormats) {
  Model q2 = dense("q2", 3.4e9, 32, QuantByName("Q2_K").first);
  Model versions[] = {q2};
  Choice got = Choose(one4090(32 * kGiB), versions, DefaultRequirements());
  EXPECT_FALSE(got.Plan);
  ASSERT_EQ(got.Rejected.size(), 1u);
  EXPECT_EQ(got.Rejected[0].Name, "q2");
  EXPECT_EQ(got.Rejected[0].Reason, "Q2_K is below the quality floor for automatic choice");

  Requirements req = DefaultRequirements();
  req.AllowLow = true;
  got = Choose(one4090(32 * kGiB), versions, req);
  ASSERT_TRUE(got.Plan);
  EXPECT_TRUE(got.Plan->Degraded);
  EXPECT_EQ(got.Plan->Notes, std::vector<std::string>{"low quality format (degraded)"});
}

TEST(Choose, RankingBetweenVersions) {
  Machine m = one4090(32 * kGiB);
  // The same 8B model in two files: equal quality, the smaller file decodes faster.
  Model slow = dense("slow", 5.5e9, 32);
  Model fast = dense("fast", 4.9e9, 32);
  slow.ParamsB = fast.ParamsB = 8;
  const char* equal = "fast ranks higher (quality 2.307 vs 2.307)";
  for (bool fastFirst : {false, true}) {
    std::vector<Model> versions = fastFirst ? std::vector{fast, slow} : std::vector{slow, fast};
    Choice got = Choose(m, versions, DefaultRequirements());
    ASSERT_TRUE(got.Plan);
    EXPECT_EQ(got.Plan->Model.Name, "fast");
    ASSERT_EQ(got.Rejected.size(), 1u);
    EXPECT_EQ(got.Rejected[0].Name, "slow");
    EXPECT_EQ(got.Rejected[0].Reason, equal);
  }

  // A better format wins on quality; rejections come in the order they are decided.
  Model q8 = dense("q8", 8.5e9, 32, QuantByName("Q8_0").first);
  Model q4 = dense("", 4.89e9, 32);
  q4.File = "model-Q4_K_M.gguf";  // no name: reported by its file
  Model broken{.Name = "broken", .SizeBytes = 1};
  std::vector<Model> versions{q4, broken, q8, fast};
  Choice got = Choose(m, versions, DefaultRequirements());
  ASSERT_TRUE(got.Plan);
  EXPECT_EQ(got.Plan->Model.Name, "q8");
  ASSERT_EQ(got.Rejected.size(), 3u);
  EXPECT_EQ(got.Rejected[0].Name, "broken");
  EXPECT_EQ(got.Rejected[0].Reason, "the header is incomplete (no layer count or size)");
  EXPECT_EQ(got.Rejected[1].Name, "model-Q4_K_M.gguf");
  EXPECT_EQ(got.Rejected[1].Reason, "q8 ranks higher (quality 2.391 vs 2.307)");
  EXPECT_EQ(got.Rejected[2].Name, "fast");
  EXPECT_EQ(got.Rejected[2].Reason, "q8 ranks higher (quality 2.391 vs 2.307)");

  // Equal quality and speed: fewer notes win, and on a full tie the first stays.
  Plan a{.DecodeTokS = 30, .Quality = 2, .Notes = {"x"}};
  Plan b{.DecodeTokS = 30 - 1e-10, .Quality = 2 + 1e-10};
  EXPECT_TRUE(better(b, a));
  EXPECT_FALSE(better(a, b));
  EXPECT_FALSE(better(b, b));
  b.DecodeTokS = 31;
  EXPECT_TRUE(better(b, a));
  EXPECT_FALSE(better(a, b));
}

TEST(Choose, InteractiveFloor) {
  // A slow card and a processor that both reach about 10 tokens per second: 68.75 GB/s at
  // the 0.4 efficiency of vulkan and 50 GB/s at 0.55 read 27.5 GB/s.
  Machine m{.Devices = {{.Name = "slow card",
                         .Backend = "vulkan",
                         .TotalB = 16 * kGiB,
                         .FreeB = 16 * kGiB,
                         .BandwidthGBs = 68.75,
                         .TFLOPS = 5}},
            .RAMFreeB = 64 * kGiB};
  Model ten = dense("ten", 2.6e9, 16);
  ten.HeadDim = 64;
  Model versions[] = {ten};
  Choice got = Choose(m, versions, DefaultRequirements());
  EXPECT_FALSE(got.Plan);
  ASSERT_EQ(got.Rejected.size(), 1u);
  EXPECT_EQ(got.Rejected[0].Reason,
            "fits, but about 10 tokens/s is below the 12 the interactive floor asks");

  // Without the floor it is planned, with the quality cost of its slow decoding.
  Requirements req = DefaultRequirements();
  req.Interactive = false;
  got = Choose(m, versions, req);
  ASSERT_TRUE(got.Plan);
  EXPECT_LT(got.Plan->DecodeTokS, 12);
  EXPECT_NEAR(got.Plan->Quality,
              ten.capability() * 0.96 - 0.01 * (20 - got.Plan->DecodeTokS), 1e-12);
}

TEST(Choose, NoVersionFits) {
  Model big = dense("big", 200e9, 80);
  Model q2 = dense("q2", 3.4e9, 32, QuantByName("Q2_K").first);
  Model noSize = dense("nosize", 0, 32);
  Model versions[] = {big, q2, noSize};
  Choice got = Choose(one4090(32 * kGiB), versions, DefaultRequirements());
  ASSERT_FALSE(got.Plan);
  EXPECT_EQ(got.Plan.error().message(), "none of the 3 versions fits this machine");
  ASSERT_EQ(got.Rejected.size(), 3u);
  // The card's reason stands over the processor's; the split-layer tries give none, with
  // less than a fifth of the layers fitting.
  EXPECT_EQ(got.Rejected[0].Reason,
            "needs 196.5 GiB of accelerator memory at 16384 context, 21.2 GiB available");
  EXPECT_EQ(got.Rejected[1].Reason, "Q2_K is below the quality floor for automatic choice");
  EXPECT_EQ(got.Rejected[2].Reason, "the header is incomplete (no layer count or size)");

  // Without accelerators the processor's reason is the one given.
  Model only[] = {big};
  got = Choose({.RAMFreeB = 32 * kGiB}, only, DefaultRequirements());
  ASSERT_EQ(got.Rejected.size(), 1u);
  EXPECT_EQ(got.Rejected[0].Reason,
            "needs 196.5 GiB of accelerator memory at 16384 context, 25.6 GiB available");

  got = Choose(one4090(32 * kGiB), {}, DefaultRequirements());
  EXPECT_EQ(got.Plan.error().message(), "none of the 0 versions fits this machine");
}

TEST(BestFor, SystemMemoryShortKeepsTheLastAcceleratorReason) {
  // The layers fit on the card but the rest does not fit in system memory: the reason
  // names the accelerator need of the last try, which was below the card's memory.
  Machine m = one4090(8 * kGiB);
  pool card = pools(m)[0];
  PoolFit got = bestFor(m, card, dense("40b", 40e9, 64), DefaultRequirements());
  EXPECT_FALSE(got.Plan);
  EXPECT_EQ(got.Reason.substr(0, 6), "needs ");
  EXPECT_NE(got.Reason.find("at 8192 context, 21.2 GiB available"), std::string::npos)
      << got.Reason;

  // A request without slots or cache types gets one slot and "f16".
  got = bestFor(m, {.Backend = "cuda", .UsableB = 1}, dense("x", 1e12, 64),
                Requirements{.MinCtx = 8192, .Ctx = 8192});
  EXPECT_EQ(got.Reason,
            "needs 933.5 GiB of accelerator memory at 8192 context, 0.0 GiB available");
}

// A small random generator of machines, versions and requests; the same seed always gives
// the same cases.
struct Gen {
  std::mt19937_64 rng;
  uint64_t below(uint64_t n) { return rng() % n; }
  int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(hi - lo + 1)); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

  Machine machine() {
    static const char* names[] = {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 3060",
                                  "AMD Radeon RX 7900 XTX", "Apple M3 Max", "unknown", ""};
    static const char* backends[] = {"cuda", "rocm", "metal", "vulkan", "cpu"};
    Machine m;
    for (int64_t i = range(0, 4); i > 0; --i) {
      Device d{.Name = names[below(6)], .Backend = backends[below(5)]};
      d.TotalB = range(0, 96) * kGiB / 2;
      d.FreeB = chance(10) ? 0 : range(0, d.TotalB + kGiB);
      d.Unified = chance(20);
      if (chance(30)) d.BandwidthGBs = static_cast<double>(range(50, 3000));
      if (chance(30)) d.TFLOPS = static_cast<double>(range(1, 500));
      m.Devices.push_back(d);
    }
    m.RAMFreeB = range(0, 256) * kGiB / 2;
    m.RAMBandGBs = chance(50) ? 0 : static_cast<double>(range(10, 800));
    m.TensorParallel = chance(30);
    return m;
  }

  Model model(int i) {
    Model v{.Name = fmt::format("v{}", i)};
    auto quants = quantTable();
    v.Quant = quants[below(quants.size())];
    v.SizeBytes = chance(3) ? 0 : range(1, 400) * 500000000;
    v.Layers = chance(3) ? 0 : range(1, 128);
    v.KVHeads = range(0, 16);
    v.HeadDim = range(0, 256);
    v.KeyDim = chance(20) ? range(1, 256) : 0;
    v.ValDim = chance(20) ? range(1, 256) : 0;
    v.CtxMax = chance(30) ? 0 : range(1, 262144);
    if (chance(30)) {
      v.Experts = range(2, 256);
      v.Active = range(0, 16);
      if (chance(30)) v.ActiveB = static_cast<double>(range(1, 40));
    }
    if (chance(20)) v.AttnLayers = range(1, v.Layers + 1);
    if (chance(10)) v.SSMStateB = range(0, 200000000);
    if (chance(30)) v.HostB = range(0, v.SizeBytes / 4 + 1);
    if (chance(20)) v.MmprojB = range(0, 2000000000);
    if (chance(30)) v.ParamsB = static_cast<double>(range(1, 700));
    return v;
  }

  Requirements request() {
    Requirements r = DefaultRequirements();
    r.MinCtx = chance(5) ? range(-2, 0) : range(1, 16384);
    r.Ctx = range(-1, 200000);
    r.Slots = range(-1, 6);
    r.MinTokS = static_cast<double>(range(0, 40));
    r.Interactive = chance(70);
    r.AllowLow = chance(30);
    r.AllowOffload = chance(70);
    static const char* kvs[] = {"f16", "q8_0", "q4_0", "other"};
    r.KVTypes.clear();
    for (int64_t i = range(0, 3); i > 0; --i) r.KVTypes.push_back(kvs[below(4)]);
    return r;
  }
};

std::string summary(const Choice& c) {
  std::string s;
  if (c.Plan) {
    const Plan& p = *c.Plan;
    s = fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {}|", p.Model.Name, p.Backend, p.Ctx,
                    p.Slots, p.KV, p.Offload, p.GPULayers, p.MemB, p.RAMB, p.DecodeTokS,
                    p.PrefillTokS, p.Quality, fmt::join(p.Notes, ";"));
  } else {
    s = c.Plan.error().message() + "|";
  }
  for (const Rejected& r : c.Rejected) s += r.Name + ": " + r.Reason + "|";
  return s;
}

TEST(Choose, RandomMachinesAndModels) {
  Gen gen{std::mt19937_64(20240611)};
  int planned = 0;
  std::map<std::string, int> byMode;  // the paths the cases reach
  for (int i = 0; i < 10000; ++i) {
    Machine m = gen.machine();
    std::vector<Model> versions;
    for (int64_t n = gen.range(0, 4); n > 0; --n) {
      versions.push_back(gen.model(static_cast<int>(n)));
    }
    Requirements req = gen.request();

    Choice got = Choose(m, versions, req);
    ASSERT_EQ(summary(got), summary(Choose(m, versions, req))) << "case " << i;
    ASSERT_EQ(got.Rejected.size() + (got.Plan ? 1 : 0), versions.size()) << "case " << i;
    if (!got.Plan) continue;
    ++planned;
    const Plan& p = *got.Plan;
    ++byMode[p.Backend == "cpu" ? "cpu" : "accelerator " + p.Offload];
    int64_t allowance = headroom(m.RAMFreeB);
    int64_t usable = allowance;  // the processor pool
    if (p.Backend != "cpu") {
      usable = -1;
      for (const pool& pl : pools(m)) {
        if (pl.Backend == p.Backend) usable = pl.UsableB;
      }
    }
    ASSERT_LE(p.MemB, usable) << "case " << i << ": " << summary(got);
    ASSERT_LE(p.RAMB, allowance) << "case " << i << ": " << summary(got);
    ASSERT_GE(p.Slots, 1);
    ASSERT_LE(p.Slots, std::max<int64_t>(req.Slots, 1));
    ASSERT_GE(p.Ctx, std::max<int64_t>(req.MinCtx, 1));
    ASSERT_TRUE(p.GPULayers >= 0 && p.GPULayers <= 1) << p.GPULayers;
    if (req.Interactive) {
      ASSERT_GE(p.DecodeTokS, req.MinTokS) << "case " << i;
    }
    if (!req.AllowLow) {
      ASSERT_FALSE(p.Degraded);
    }
  }
  // The generator must give plenty of both outcomes to mean anything.
  EXPECT_GT(planned, 1000);
  EXPECT_LT(planned, 9000);
  for (const char* mode : {"cpu", "accelerator ", "accelerator moe", "accelerator layers"}) {
    EXPECT_GT(byMode[mode], 20) << mode;
  }
}

}  // namespace
}  // namespace fit
