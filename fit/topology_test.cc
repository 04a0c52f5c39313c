/*
 * Feeds sample matrices through ParseTopo and checks the parsed cells, then passes the result to
 * Islands at several thresholds. The two constants are full tool outputs with legends, so the
 * skipping of other lines is exercised too. Short inline texts cover the error messages and odd
 * tokens.
 */
#include "fit/topology.h"

#include <gtest/gtest.h>

namespace fit {
namespace {

// "nvidia-smi topo -m" of two cards joined by twelve NVLinks.
constexpr char kNVLinkPair[] =
    "\tGPU0\tGPU1\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\n"
    "GPU0\t X \tNV12\t0-31\t0\t\tN/A\n"
    "GPU1\tNV12\t X \t0-31\t0\t\tN/A\n"
    "\n"
    "Legend:\n"
    "\n"
    "  X    = Self\n"
    "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes "
    "(e.g., QPI/UPI)\n"
    "  NODE = Connection traversing PCIe as well as the interconnect between PCIe Host "
    "Bridges within a NUMA node\n"
    "  PHB  = Connection traversing PCIe as well as a PCIe Host Bridge (typically the CPU)\n"
    "  PXB  = Connection traversing multiple PCIe bridges (without traversing the PCIe Host "
    "Bridge)\n"
    "  PIX  = Connection traversing at most a single PCIe bridge\n"
    "  NV#  = Connection traversing a bonded set of # NVLinks\n";

// Four cards on two NUMA nodes and a network card, as newer tools print it.
constexpr char kFourWithNIC[] =
    "\tGPU0\tGPU1\tGPU2\tGPU3\tNIC0\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\n"
    "GPU0\t X \tNV4\tPXB\tSYS\tNODE\t0-15\t0\t\tN/A\n"
    "GPU1\tNV4\t X \tPIX\tSYS\tNODE\t0-15\t0\t\tN/A\n"
    "GPU2\tPXB\tPIX\t X \tPHB\tSYS\t16-31\t1\t\tN/A\n"
    "GPU3\tSYS\tSYS\tPHB\t X \tSYS\t16-31\t1\t\tN/A\n"
    "NIC0\tNODE\tNODE\tSYS\tSYS\t X \t\t\t\t\n"
    "\n"
    "Legend:\n"
    "\n"
    "  X    = Self\n"
    "  NV#  = Connection traversing a bonded set of # NVLinks\n"
    "\n"
    "NIC Legend:\n"
    "\n"
    "  NIC0: mlx5_0\n";

TEST(Link, Text) {
  EXPECT_EQ(String(Link::NVLink), "NVLink");
  EXPECT_EQ(String(Link::PIX), "PIX");
  EXPECT_EQ(String(Link::PXB), "PXB");
  EXPECT_EQ(String(Link::PHB), "PHB");
  EXPECT_EQ(String(Link::NODE), "NODE");
  EXPECT_EQ(String(Link::SYS), "SYS");
  EXPECT_EQ(String(Link::None), "-");
  // Link has a fixed underlying type, so casting 7 or -1 to it is well defined and must reach the
  // default branch of String.
  EXPECT_EQ(String(static_cast<Link>(7)), "-");
  EXPECT_EQ(String(static_cast<Link>(-1)), "-");
}

TEST(ParseTopo, NVLinkPairIsOneIsland) {
  auto topo = ParseTopo(kNVLinkPair);
  ASSERT_TRUE(topo) << topo.error().message();
  EXPECT_EQ(topo->Count, 2);
  using L = std::vector<Link>;
  // The diagonal "X" cells read as None, so only the two off-diagonal cells hold NVLink.
  EXPECT_EQ(topo->Links, (std::vector<L>{{Link::None, Link::NVLink}, {Link::NVLink, Link::None}}));

  auto islands = Islands(*topo, Link::NODE);
  ASSERT_EQ(islands.size(), 1u);
  EXPECT_EQ(islands[0].GPUs, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(islands[0].Link, Link::NVLink);

  // CRLF output reads the same.
  std::string crlf;
  // Each line now ends in "\r\n". The carriage return must not stick to the last field or turn the
  // blank lines into rows.
  for (char c : std::string(kNVLinkPair)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto again = ParseTopo(crlf);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Links, topo->Links);
}

TEST(ParseTopo, IslandsByWeakestJoiningLink) {
  auto topo = ParseTopo(kFourWithNIC);
  ASSERT_TRUE(topo) << topo.error().message();
  ASSERT_EQ(topo->Count, 4) << "the network card's row is no GPU row";
  EXPECT_EQ(topo->Links[0], (std::vector<Link>{Link::None, Link::NVLink, Link::PXB, Link::SYS}))
      << "the network card's column is ignored";
  // Row 2 belongs to the second NUMA node's cards; its fourth GPU cell is PHB, ahead of the SYS in
  // the network card's column.
  EXPECT_EQ(topo->Links[2][3], Link::PHB);

  // The expected islands for one threshold; links[i] is the weakest link inside gpus[i].
  struct Case {
    Link weakest;
    std::vector<std::vector<int64_t>> gpus;
    std::vector<Link> links;
  };
  // At PIX, NV4 joins 0 with 1 and PIX joins 1 with 2, while the PHB between 2 and 3 is too weak.
  // The island still reports PXB, because the direct cell between 0 and 2 counts although it
  // joined nothing. At NODE, PHB brings in GPU 3, and its SYS cells to 0 and 1 lower the reported
  // link to SYS, below the threshold asked for.
  const Case cases[] = {
      {Link::NVLink, {{0, 1}, {2}, {3}}, {Link::NVLink, Link::None, Link::None}},
      {Link::PIX, {{0, 1, 2}, {3}}, {Link::PXB, Link::None}},  // 0 joins 2 through 1
      {Link::NODE, {{0, 1, 2, 3}}, {Link::SYS}},
      {Link::SYS, {{0, 1, 2, 3}}, {Link::SYS}},
  };
  for (const Case& c : cases) {
    auto islands = Islands(*topo, c.weakest);
    ASSERT_EQ(islands.size(), c.gpus.size()) << String(c.weakest);
    for (size_t i = 0; i < islands.size(); ++i) {
      EXPECT_EQ(islands[i].GPUs, c.gpus[i]) << String(c.weakest) << " " << i;
      EXPECT_EQ(islands[i].Link, c.links[i]) << String(c.weakest) << " " << i;
    }
  }

  // Two cards joined only through the system: two islands of one card.
  auto sys = ParseTopo("\tGPU0\tGPU1\nGPU0\t X \tSYS\nGPU1\tSYS\t X \n");
  ASSERT_TRUE(sys);
  // SYS has the value 1 and NODE the value 2, so the pair stays apart.
  auto islands = Islands(*sys, Link::NODE);
  ASSERT_EQ(islands.size(), 2u);
  EXPECT_EQ(islands[0].GPUs, std::vector<int64_t>{0});
  EXPECT_EQ(islands[0].Link, Link::None);
  EXPECT_EQ(islands[1].GPUs, std::vector<int64_t>{1});
  EXPECT_EQ(islands[1].Link, Link::None);
}

TEST(ParseTopo, Failures) {
  // The entry count in a message leaves out the label: "GPU1 SYS" has two fields and one entry. In
  // both short-row cases the earlier rows are long enough, so the error names the last row. The
  // header and legend alone hold no GPU row, which gives the same error as empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"GPU0 X NV12\nGPU1 SYS\n", "row GPU1 has 1 entries for 2 GPUs"},
      {"GPU0 X SYS SYS\nGPU1 SYS X SYS\nGPU2 SYS SYS\n", "row GPU2 has 2 entries for 3 GPUs"},
      {"", "no GPU rows in the topology output"},
      {"\tGPU0\tGPU1\tCPU Affinity\nLegend:\n  X    = Self\n", "no GPU rows in the topology output"},
      // Labels that are not "GPU" and a number, and second fields that are no matrix token.
      {"GPUx X\nGPU X\nGPU-1 X\nGPU0 NV\nGPU0 Y\nNIC0 X\n", "no GPU rows in the topology output"},
  };
  for (auto [text, want] : cases) {
    auto topo = ParseTopo(text);
    ASSERT_FALSE(topo) << text;
    EXPECT_EQ(topo.error().message(), want);
  }
  // Any other token in a cell, and a label's number, tell nothing: rows count in order.
  auto topo = ParseTopo("GPU7 X NV1 ??\nGPU3 NVx X\n");
  ASSERT_TRUE(topo);
  EXPECT_EQ(topo->Links[0][1], Link::NVLink);
  EXPECT_EQ(topo->Links[1][0], Link::NVLink);
  EXPECT_EQ(topo->Links[1][1], Link::None);
}

}  // namespace
}  // namespace fit
