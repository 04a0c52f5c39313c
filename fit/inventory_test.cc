/*
 * Checks the arguments built for nvidia-smi and the parsing of its comma-separated answer into
 * HWFacts records. InventoryQueries() supplies the field lists; SMIArgs turns one into
 * command-line arguments, and ParseNvidiaSMI uses the same list to tell what the values in a line
 * mean. The answers are canned text, so the tests need no graphics card.
 */
#include "fit/inventory.h"

#include <gtest/gtest.h>

namespace fit {
namespace {

// Output of nvidia-smi --query-gpu=name,memory.total,compute_cap,driver_version
// --format=csv,noheader,nounits on a machine with three cards, one of which hides its
// compute capability.
constexpr char kFourFields[] =
    "NVIDIA GeForce RTX 4090, 24564, 8.9, 551.86\n"
    "NVIDIA RTX A6000, 49140, 8.6, 551.86\n"
    "Tesla T4, 15360, [N/A], 535.104.05\n";

TEST(SMIArgs, QueriesInOrderOfPreference) {
  auto queries = InventoryQueries();
  // Asserted first because the lines below index the list. Later tests take entry 0 as the
  // four-field query and entry 2 as name and memory alone, so a new order would change what they
  // parse.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(SMIArgs(queries[0]),
            (std::vector<std::string>{"--query-gpu=name,memory.total,compute_cap,driver_version",
                                      "--format=csv,noheader,nounits"}));
  EXPECT_EQ(SMIArgs(queries[1])[0], "--query-gpu=name,memory.total,driver_version");
  EXPECT_EQ(SMIArgs(queries[2])[0], "--query-gpu=name,memory.total");
}

TEST(ParseNvidiaSMI, FourFieldInventory) {
  auto gpus = ParseNvidiaSMI(kFourFields, InventoryQueries()[0]);
  ASSERT_EQ(gpus.size(), 3u);
  // Memory arrives in MiB and is kept in bytes: 24564 * 1048576 = 25757220864. The driver is cut
  // to its major number, 551.86 to 551.
  EXPECT_EQ(gpus[0], (HWFacts{.Vendor = "nvidia",
                              .Name = "NVIDIA GeForce RTX 4090",
                              .CC = "8.9",
                              .Driver = 551,
                              .TotalB = int64_t{24564} * 1048576}));
  EXPECT_EQ(gpus[1].Name, "NVIDIA RTX A6000");
  EXPECT_EQ(gpus[1].CC, "8.6");
  EXPECT_EQ(gpus[2].Name, "Tesla T4");
  EXPECT_EQ(gpus[2].CC, "") << "[N/A] is a missing value";
  EXPECT_EQ(gpus[2].Driver, 535);
  EXPECT_EQ(gpus[2].TotalB, int64_t{15360} * 1048576);

  // CRLF line ends, blank lines and surrounding blanks change nothing.
  std::string crlf = "\r\n  NVIDIA GeForce RTX 4090, 24564, 8.9, 551.86  \r\n\r\n"
                     "NVIDIA RTX A6000, 49140, 8.6, 551.86\r\n"
                     "Tesla T4, 15360, [N/A], 535.104.05";
  EXPECT_EQ(ParseNvidiaSMI(crlf, InventoryQueries()[0]), gpus);
}

TEST(ParseNvidiaSMI, UnusableValuesAndLines) {
  const SMIFields four = InventoryQueries()[0];
  struct Case {
    const char* line;
    size_t gpus;
    HWFacts want;
  };
  // A wrong number of values or a missing name drops the line. An unusable value elsewhere leaves
  // its field at the default and keeps the card. Fractions of a MiB count: 0.5 * 1048576 = 524288.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564, 8.9", 0, {}},  // three values for four fields
      {"NVIDIA GeForce RTX 4090, 24564, 8.9, 551.86, x", 0, {}},
      {"[N/A], 24564, 8.9, 551.86", 0, {}},  // no name
      {", 24564, 8.9, 551.86", 0, {}},
      {"GPU, [Not Supported], 9, x.1", 1, {.Vendor = "nvidia", .Name = "GPU"}},
      {"GPU, 0, 0.0, 0.1", 1, {.Vendor = "nvidia", .Name = "GPU"}},
      {"GPU, -5, 8.9x, -1.2", 1, {.Vendor = "nvidia", .Name = "GPU"}},
      {"GPU, inf, 12.0, 570", 1, {.Vendor = "nvidia", .Name = "GPU", .CC = "12.0", .Driver = 570}},
      {"GPU, 0.5, 7.5, 570.", 1,
       {.Vendor = "nvidia", .Name = "GPU", .CC = "7.5", .Driver = 570, .TotalB = 524288}},
  };
  for (const Case& c : cases) {
    auto gpus = ParseNvidiaSMI(c.line, four);
    ASSERT_EQ(gpus.size(), c.gpus) << c.line;
    if (c.gpus == 1) {
      EXPECT_EQ(gpus[0], c.want) << c.line;
    }
  }

  // The field list decides what each value means; unknown fields are ignored.
  auto gpus = ParseNvidiaSMI("NVIDIA A100-SXM4-80GB, 81920\n", InventoryQueries()[2]);
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].TotalB, int64_t{81920} * 1048576);
  // The unknown field still takes up a position, so the name is the second value.
  const SMIFields odd = {"pci.bus_id", "name"};
  gpus = ParseNvidiaSMI("00000000:01:00.0, NVIDIA L4", odd);
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0], (HWFacts{.Vendor = "nvidia", .Name = "NVIDIA L4"}));
  EXPECT_TRUE(ParseNvidiaSMI("", four).empty());
  // This message has no comma, so it gives one value for four fields and is dropped like a short
  // line.
  EXPECT_TRUE(ParseNvidiaSMI("Failed to initialize NVML: Driver/library version mismatch\n",
                             four)
                  .empty());
}

}  // namespace
}  // namespace fit
