/*
 * Checks the three derivations with hand-made backends and descriptors, so no GPU, server or
 * nvidia-smi is needed. The first test covers which backend certifies a role, the second how
 * devices become facts and a class, and the third which roles described engines may add. The last
 * two rely on the default manifest, so a change to its classes or role rules can change the
 * expected values.
 */
#include "garnock/node/probe/role_certs.h"

#include <gtest/gtest.h>

namespace garnock {
namespace {

TEST(RoleCerts, BenchmarkedBackendsCertifyTheirRolesFirstWins) {
  const base::Time at = base::Time::Unix(1'800'000'000);
  // The first two must be skipped, one for having no benchmark and one for its status. "cuda2" and
  // "sd" come too late for their roles, and the unknown kind adds none.
  std::vector<BackendStatus> backends = {
      {.Engine = "nobench", .Status = "ok"},
      {.Engine = "failed", .Status = "fail", .Bench = BenchResult{.Backend = "Vulkan", .GenerateTokS = 1}},
      {.Engine = "cuda", .Status = "ok", .Bench = BenchResult{.Backend = "CUDA", .PromptTokS = 900, .GenerateTokS = 80}},
      {.Engine = "cuda2", .Status = "ok", .Bench = BenchResult{.Backend = "CUDA", .PromptTokS = 1, .GenerateTokS = 1}},
      {.Engine = "comfy", .Status = "ok", .Bench = BenchResult{.Backend = "ComfyUI 0.3"}, .Kind = "comfyui"},
      {.Engine = "sd", .Status = "ok", .Bench = BenchResult{.Backend = "stable-diffusion.cpp"}, .Kind = "sdcpp"},
      {.Engine = "other", .Status = "ok", .Bench = BenchResult{.Backend = "x"}, .Kind = "weird"},
  };
  auto certs = certifyRoles(backends, at);
  // Two roles come from "cuda" and two from "comfy". The image role stays "derived" although "sd"
  // would have certified it as "ok", because order counts and not the state.
  ASSERT_EQ(certs.size(), 4u);
  EXPECT_EQ(certs[0], (RoleCert{.Role = "chat", .State = "ok", .Runtime = "llama.cpp", .Backend = "CUDA", .TokS = 80,
                                .PromptS = 900, .At = at}));
  EXPECT_EQ(certs[1], (RoleCert{.Role = "embedding", .State = "derived", .Runtime = "llama.cpp", .Backend = "CUDA",
                                .PromptS = 900, .At = at}));
  EXPECT_EQ(certs[2], (RoleCert{.Role = "image", .State = "derived", .Runtime = "comfyui", .Backend = "ComfyUI 0.3", .At = at}));
  EXPECT_EQ(certs[3].Role, "video");
  EXPECT_EQ(certs[3].Runtime, "comfyui");
}

TEST(RoleCerts, ClassComesFromTheFirstFactsEntry) {
  // Counts the reader's calls, to show that it is left alone without a CUDA device and asked once
  // with one.
  int asked = 0;
  nvidiaReader reader = [&] {
    ++asked;
    return std::vector<fit::HWFacts>{{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9"}};
  };
  std::vector<BackendStatus> cpuOnly = {{.Engine = "cpu", .Status = "ok"}};
  auto [cpu, none] = classOf(cpuOnly, reader);
  EXPECT_EQ(cpu, "cpu");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(asked, 0);

  // The two Vulkan entries are the same card and collapse into one, the CUDA device is replaced by
  // the reader's answer, and the failed build's device is ignored. That leaves 1 + 1 = 2 facts,
  // with the reader's first although the Vulkan builds are listed first.
  std::vector<BackendStatus> both = {
      {.Engine = "vk", .Status = "ok", .Devices = {{.ID = "Vulkan0", .Backend = "Vulkan", .Name = "NVIDIA RTX 4090", .TotalMB = 2}}},
      {.Engine = "vk2", .Status = "ok", .Devices = {{.ID = "Vulkan0", .Backend = "Vulkan", .Name = "NVIDIA RTX 4090", .TotalMB = 2}}},
      {.Engine = "cuda", .Status = "ok", .Devices = {{.ID = "CUDA0", .Backend = "CUDA", .Name = "NVIDIA RTX 4090"}}},
      {.Engine = "bad", .Status = "fail", .Devices = {{.ID = "MTL0", .Backend = "MTL", .Name = "Apple M3"}}},
  };
  auto [cls, facts] = classOf(both, reader);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(cls, "nvidia-ada");
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].CC, "8.9");
  // Vendor stays empty for a Vulkan device even when its name mentions one; 2 MB becomes 2097152
  // bytes.
  EXPECT_EQ(facts[1], (fit::HWFacts{.Name = "NVIDIA RTX 4090", .TotalB = 2 * 1048576}));

  std::vector<BackendStatus> apple = {
      {.Engine = "metal", .Status = "ok", .Devices = {{.ID = "MTL0", .Backend = "MTL", .Name = "Apple M3 Max"}}}};
  // A null reader is allowed, and it isn't needed here because no device is a CUDA one.
  auto [appleClass, appleFacts] = classOf(apple, nullptr);
  EXPECT_EQ(appleClass, "apple-silicon");
  ASSERT_EQ(appleFacts.size(), 1u);
  EXPECT_TRUE(appleFacts[0].Unified);
  EXPECT_EQ(appleFacts[0].Vendor, "apple");
}

TEST(RoleCerts, DescribedEnginesAddTheRolesTheirClassAllows) {
  const base::Time at = base::Time::Unix(1'800'000'000);
  const fit::Manifest& m = fit::DefaultManifest();
  auto spec = [](std::vector<std::string> roles) { return fit::EngineSpec{.Roles = std::move(roles)}; };
  // Without facts, specRoles classifies the node as a CPU.
  const Descriptor cpu{};
  Descriptor benched{};
  benched.Roles = {{.Role = "chat", .State = "ok", .Runtime = "llama.cpp", .Backend = "CPU", .At = at}};
  Descriptor ada{};
  ada.Facts = {{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9", .Driver = 570,
                .TotalB = int64_t(24) << 30}};
  // Fills in the fields that are the same in every expected certificate, so the cases show only
  // role and engine.
  auto derived = [&](std::string role, std::string runtime) {
    return RoleCert{.Role = std::move(role), .State = "derived", .Runtime = std::move(runtime), .Backend = "described",
                    .At = at};
  };
  struct tc {
    std::string name;
    std::map<std::string, fit::EngineSpec> specs;
    Descriptor d;
    std::vector<RoleCert> want;
  };
  // In the ada case "video" is listed by the engine but not allowed by the class, so only "image"
  // remains. In the last case "a-engine" takes "image" first, which leaves "b-engine" with
  // "embedding"; the result follows the engine IDs, not the order written here.
  const tc cases[] = {
      {"no described engines", {}, ada, {}},
      {"chat already benchmarked", {{"vllm", spec({"chat"})}}, benched, {}},
      {"image on an ada card", {{"imagine", spec({"image", "video"})}}, ada, {derived("image", "imagine")}},
      {"image or chat on a CPU", {{"imagine", spec({"image", "chat"})}}, cpu, {}},
      {"engines in ID order",
       {{"b-engine", spec({"embedding", "image"})}, {"a-engine", spec({"image"})}},
       ada,
       {derived("image", "a-engine"), derived("embedding", "b-engine")}},
  };
  for (const tc& t : cases) {
    // Names the failing case in the output, since the cases share one check.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(specRoles(t.specs, m.Builds, m.Classes, t.d, at), t.want);
  }
}

}  // namespace
}  // namespace garnock
