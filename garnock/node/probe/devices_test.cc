/*
 * Checks the parsing of listings and benchmark output, the verdict drawn from them, and the
 * variables that limit visible devices. The parsing, verdict and cardEnv tests work on literal
 * values alone. The test of the process limit changes the real environment of the test process, so
 * it clears the variables before and after its successful calls.
 */
#include "garnock/node/probe/devices.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace garnock {
namespace {

// The CUDA9 line is well formed but precedes the heading, so it must not appear. The sample mixes
// CRLF and LF endings, and its last device has brackets inside its name.
TEST(Devices, ListingIsReadAfterItsHeading) {
  auto devices = parseListDevices(
      "  CUDA9: before the heading (100 MiB, 50 MiB free)\r\n"
      "Available devices:\r\n"
      "  CUDA0: NVIDIA GeForce RTX 4090 Laptop (24564 MiB, 23000 MiB free)\r\n"
      "  not a device\n"
      "  Vulkan1: AMD Radeon RX 7900 XTX (RADV NAVI31) (24560 MiB, 24000 MiB free)\n");
  ASSERT_EQ(devices.size(), 2u);
  // TotalGB is 24564 / 1024 = 23.98828125, which a double holds exactly, so comparing with == is
  // sound.
  EXPECT_EQ(devices[0], (Device{.ID = "CUDA0", .Backend = "CUDA", .Name = "NVIDIA GeForce RTX 4090 Laptop",
                                .TotalMB = 24564, .FreeMB = 23000, .TotalGB = 23.98828125}));
  EXPECT_EQ(devices[1].ID, "Vulkan1");
  EXPECT_EQ(devices[1].Name, "AMD Radeon RX 7900 XTX (RADV NAVI31)");
  // A valid device line without any heading yields nothing.
  EXPECT_TRUE(parseListDevices("  CUDA0: x (1 MiB, 1 MiB free)\n").empty());
}

// The prompt and generation rates arrive in separate records and are merged into one result. The
// unknown key "x" is ignored, and the spaces around the first gpu_info don't matter.
TEST(Devices, BenchRatesComeFromTheirOwnRecords) {
  auto both = parseBench(R"([{"backends":"CUDA","gpu_info":" RTX 4090 ","n_prompt":512,"n_gen":0,"avg_ts":1500.5},
                             {"backends":"CUDA","gpu_info":"RTX 4090","n_prompt":0,"n_gen":128,"avg_ts":95.25,"x":1}])");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (BenchResult{.Backend = "CUDA", .PromptTokS = 1500.5, .GenerateTokS = 95.25, .GPUInfo = "RTX 4090"}));
  // With both counts above zero, the 80 tokens per second belong to neither phase alone, so both
  // rates keep their defaults.
  auto combined = parseBench(R"([{"backends":"Vulkan","n_prompt":512,"n_gen":128,"avg_ts":80}])");
  ASSERT_TRUE(combined);
  EXPECT_EQ(*combined, BenchResult{.Backend = "Vulkan"});
  auto empty = parseBench("[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "llama-bench produced no results");
  // Empty text and "build: 1234" fail in the parser, "{}" fails the array check, and the string in
  // n_gen makes value() throw. All four must carry the same prefix.
  for (const char* bad : {"", "{}", R"([{"n_gen":"x"}])", "build: 1234"}) {
    auto r = parseBench(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("llama-bench json: ")) << r.error().message();
  }
}

// Each case isolates one branch of verdict. "no devices" also passes a good benchmark, which shows
// that the missing devices are judged first, and "cpu build" shows that an empty device list is
// fine when gpuBuild is false.
TEST(Devices, VerdictRules) {
  const std::vector<Device> cuda = {{.ID = "CUDA0", .Backend = "CUDA"}};
  // The ID says ROCm while the backend says HIP, so this device can match onROCm only through the
  // alias in benchUsedDevice.
  const std::vector<Device> hip = {{.ID = "ROCm0", .Backend = "HIP"}};
  const BenchResult onCPU{.Backend = "CPU"}, onCUDA{.Backend = "CUDA"}, onROCm{.Backend = "ROCm"},
      mixed{.Backend = "BLAS, cuda"};
  struct Case {
    const char* name;
    std::vector<Device> devices;
    const BenchResult* bench;
    std::optional<base::Error> err;
    bool gpu;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {
      {"no devices", {}, &onCUDA, std::nullopt, true, "fail", "engine enumerated no accelerator device"},
      {"bench error", cuda, nullptr, base::Error("exit status 1"), true, "fail", "benchmark failed: exit status 1"},
      {"silent fallback", cuda, &onCPU, std::nullopt, true, "fail",
       "benchmark ran on \"CPU\", not on the enumerated device(s): silent fallback"},
      {"cuda", cuda, &onCUDA, std::nullopt, true, "ok", ""},
      {"list with case", cuda, &mixed, std::nullopt, true, "ok", ""},
      {"rocm on hip", hip, &onROCm, std::nullopt, true, "ok", ""},
      {"no result", cuda, nullptr, std::nullopt, true, "fail", "no benchmark result"},
      {"cpu build", {}, &onCPU, std::nullopt, false, "ok", ""},
  };
  for (const Case& c : cases) {
    BackendStatus st = verdict("b", c.devices, c.bench, c.err, c.gpu);
    EXPECT_EQ(st.Status, c.status) << c.name;
    EXPECT_EQ(st.Reason, c.reason) << c.name;
    EXPECT_EQ(st.Devices, c.devices) << c.name;
    // The benchmark has to be kept in failed verdicts too, as in "silent fallback".
    EXPECT_EQ(st.Bench.has_value(), c.bench != nullptr) << c.name;
  }
}

// Covers the numeric list first, then the refusals with their exact messages, then the variables
// that a successful call sets.
TEST(Devices, DeviceListsAndTheProcessLimit) {
  auto numbers = deviceList("0, 2,2,,3");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(*numbers, (std::vector<int>{0, 2, 3}));
  // 64 is the first number past the upper limit and -1 the first below the lower one. The last two
  // texts contain a UUID prefix, so their errors come from applyDeviceUUIDs.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"64", "-devices: \"64\" is not a device number (use e.g. 0,1,3)"},
           {"-1", "-devices: \"-1\" is not a device number (use e.g. 0,1,3)"},
           {" , ", "-devices: no device given"},
           {"GPU-abc,3", "-devices: \"3\" is not a GPU-/MIG- UUID (numbers and UUIDs cannot be mixed)"},
           {"MIG-a,MIG-b",
            "-devices: a MIG instance cannot be combined with other devices (CUDA uses one instance per process; run "
            "one agent per instance)"},
       }) {
    auto r = applyDeviceSubset(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want);
  }

  // Values inherited from the shell that runs the tests would otherwise be able to mask a variable
  // that was never set.
  for (const char* v : {"CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"}) {
    ::unsetenv(v);
  }
  ASSERT_TRUE(applyDeviceSubset("1,3"));
  EXPECT_STREQ(std::getenv("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");
  EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "1,3");
  EXPECT_STREQ(std::getenv("GGML_VK_VISIBLE_DEVICES"), "1,3");
  ::unsetenv("HIP_VISIBLE_DEVICES");
  // HIP_VISIBLE_DEVICES was just unset, so finding it still null afterwards proves that a UUID
  // touches only the CUDA variables. The UUID also replaces the "1,3" from the call before.
  ASSERT_TRUE(applyDeviceSubset("MIG-aaaa-1111"));
  EXPECT_STREQ(std::getenv("CUDA_VISIBLE_DEVICES"), "MIG-aaaa-1111");
  EXPECT_EQ(std::getenv("HIP_VISIBLE_DEVICES"), nullptr);
  for (const char* v : {"CUDA_DEVICE_ORDER", "CUDA_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"}) {
    ::unsetenv(v);
  }
}

// The first two calls cover no cards at all and an environment without visible-devices variables,
// where card 0 is used as it stands and an existing CUDA_DEVICE_ORDER is replaced.
TEST(Devices, CardEnvTranslatesCardsThroughTheNodesOwnList) {
  EXPECT_EQ(cardEnv({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(cardEnv({"A=1", "CUDA_DEVICE_ORDER=FASTEST_FIRST"}, {"0"}),
            (std::vector<std::string>{"A=1", "CUDA_DEVICE_ORDER=PCI_BUS_ID", "CUDA_VISIBLE_DEVICES=0",
                                      "HIP_VISIBLE_DEVICES=0", "ROCR_VISIBLE_DEVICES=0", "GGML_VK_VISIBLE_DEVICES=0"}));
  // Card 1 is the second item of "2, 3" and "2,3", so CUDA and HIP get 3. ROCR is empty and
  // GGML_VK is absent, so both get the raw 1.
  auto env = cardEnv({"CUDA_VISIBLE_DEVICES=2, 3", "HIP_VISIBLE_DEVICES=2,3", "ROCR_VISIBLE_DEVICES="}, {"1"});
  EXPECT_EQ(env, (std::vector<std::string>{"CUDA_DEVICE_ORDER=PCI_BUS_ID", "CUDA_VISIBLE_DEVICES=3",
                                           "HIP_VISIBLE_DEVICES=3", "ROCR_VISIBLE_DEVICES=1",
                                           "GGML_VK_VISIBLE_DEVICES=1"}));
  // A card outside the node's list falls back to the raw cards.
  auto raw = cardEnv({"CUDA_VISIBLE_DEVICES=2,3"}, {"0", "5"});
  // Card 0 alone would translate to 2, but card 5 lies outside the two-item list, so neither is
  // translated.
  EXPECT_NE(std::find(raw.begin(), raw.end(), "CUDA_VISIBLE_DEVICES=0,5"), raw.end());
}

}  // namespace
}  // namespace garnock
