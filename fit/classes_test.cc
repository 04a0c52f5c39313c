/*
 * Pins how facts are derived from device names and how they travel through JSON. The first three
 * tests are mostly tables of input and expected result, where the near misses matter as much as
 * the hits. The last one writes a record, reads it back and then gives the reader some odd input.
 */
#include "fit/classes.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/json.h"

namespace fit {
namespace {

TEST(HWFacts, ComputeCapability) {
  // The rows that give 0 show a major of 0, a missing dot, an empty side, a second dot, a sign,
  // and a major too large for int64_t.
  const std::pair<const char*, int64_t> written[] = {
      {"8.9", 89}, {" 12.0 ", 120}, {"7.5", 75}, {"8.10", 90}, {"0.9", 0}, {"8", 0},
      {"8.", 0},   {".9", 0},       {"8.9.1", 0}, {"+8.9", 0}, {"8.-1", 0}, {"x", 0},
      {"", 0},     {"99999999999999999999.0", 0},
  };
  for (auto [cc, want] : written) {
    EXPECT_EQ(parseCC(cc), want) << cc;
  }
  // The written form first; the name only for NVIDIA or an unknown vendor.
  EXPECT_EQ((HWFacts{.Vendor = "nvidia", .Name = "Tesla T4", .CC = "8.6"}).CCNum(), 86);
  EXPECT_EQ((HWFacts{.Vendor = "nvidia", .Name = "Tesla T4"}).CCNum(), 75);
  EXPECT_EQ((HWFacts{.Name = "NVIDIA GeForce RTX 3080"}).CCNum(), 86);
  EXPECT_EQ((HWFacts{.Vendor = "amd", .Name = "NVIDIA GeForce RTX 3080"}).CCNum(), 0);
  // An unreadable CC parses to 0 and so falls through to the name, just as an empty one does.
  EXPECT_EQ((HWFacts{.Vendor = "nvidia", .Name = "Tesla T4", .CC = "bad"}).CCNum(), 75);
}

TEST(HWFacts, FormFactor) {
  // A bare "NVIDIA H100" would be a datacenter card, so the first two rows show that Form and MIG
  // are consulted before the name.
  const std::pair<HWFacts, const char*> cases[] = {
      {{.Name = "NVIDIA H100", .Form = "workstation"}, "workstation"},
      {{.Name = "NVIDIA H100", .MIG = true}, "mig"},
      {{.Vendor = "cpu", .Name = "AMD EPYC 9654"}, "cpu"},
      {{.Name = "NVIDIA L40S"}, "datacenter"},
      {{.Name = "Tesla T4"}, "datacenter"},
      {{.Name = "AMD Instinct MI300X"}, "datacenter"},
      {{.Name = "NVIDIA A100-SXM4-80GB"}, "datacenter"},
      {{.Name = "NVIDIA RTX A6000"}, "workstation"},
      {{.Name = "NVIDIA RTX 6000 Ada Generation"}, "workstation"},
      {{.Name = "Quadro RTX 8000"}, "workstation"},
      {{.Name = "AMD Radeon PRO W7900"}, "workstation"},
      {{.Name = "NVIDIA GeForce RTX 4090 Laptop GPU"}, "mobile"},
      {{.Name = "NVIDIA GeForce RTX 2080 with Max-Q Design"}, "mobile"},
      {{.Name = "NVIDIA GeForce RTX 4090"}, "consumer"},
      {{.Name = "NVIDIA A1000"}, "consumer"},  // "a100" only as a whole token
      {{}, "consumer"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(f.FormOf(), want) << f.Name;
}

TEST(HWFacts, VendorAndNormalisation) {
  const std::pair<const char*, const char*> vendors[] = {
      {"nvidia geforce rtx 4090", "nvidia"}, {"tesla t4", "nvidia"},
      {"quadro p2000", "nvidia"},            {"amd radeon rx 7900 xtx", "amd"},
      {"instinct mi300x", "amd"},            {"intel(r) arc(tm) a770", "intel"},
      {"arc a750 graphics", "intel"},        {"searchlight", "other"},
      {"apple m2 max", "apple"},             {"", "other"},
  };
  for (auto [name, want] : vendors) EXPECT_EQ(vendorOfName(name), want) << name;

  HWFacts apple = normalized({.Name = "Apple M2 Max"});
  EXPECT_EQ(apple.Vendor, "apple");
  EXPECT_TRUE(apple.Unified);
  // The vendor is given here, yet the name is still searched for the "8060s" piece that sets
  // Unified.
  HWFacts strix = normalized({.Vendor = "amd", .Name = "AMD Radeon 8060S Graphics"});
  EXPECT_TRUE(strix.Unified);
  HWFacts radeon = normalized({.Name = "AMD Radeon RX 7900 XTX"});
  EXPECT_EQ(radeon.Vendor, "amd");
  EXPECT_FALSE(radeon.Unified);
  // A given vendor stays, even when the name says otherwise.
  EXPECT_EQ(normalized({.Vendor = "other", .Name = "Apple M1"}).Vendor, "other");
  // Unified follows the vendor field, not the name, so keeping "other" also keeps the flag false.
  EXPECT_FALSE(normalized({.Vendor = "other", .Name = "Apple M1"}).Unified);
}

TEST(HWFacts, JSONForm) {
  HWFacts f{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9",
            .Driver = 570, .MIG = true, .TotalB = 25757220864};
  nlohmann::ordered_json j = ToJSON(f);
  // The keys come in the order ToJSON inserts them; the empty GFX and Form and the false Unified
  // leave no key.
  EXPECT_EQ(j.dump(),
            R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","cc":"8.9","driver":570,)"
            R"("mig":true,"total_b":25757220864})");
  HWFacts back;
  auto decoded = base::json::Decode(base::json::Canonical(j), back);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The omitted members equal the defaults of a fresh HWFacts, so nothing is lost on the way back.
  EXPECT_EQ(back, f);
  EXPECT_EQ(ToJSON(HWFacts{}).dump(), "{}");

  HWFacts read;
  // A null member and an unknown key are both accepted.
  ASSERT_TRUE(base::json::Decode(R"({"gfx":"gfx1100","unified":true,"form":null,"extra":[1]})", read));
  EXPECT_EQ(read.GFX, "gfx1100");
  EXPECT_TRUE(read.Unified);
  HWFacts bad;
  // A number in quotes is refused, and the message must name the key.
  auto refused = base::json::Decode(R"({"driver":"570"})", bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"driver\""), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace fit
