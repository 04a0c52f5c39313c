#include "client/gpu/gpu_use.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/test_support/gpu_rig.h"

namespace client {
namespace {

using testing::GPURig;

// A process tree around this test process: init (1), this client (self) with a llama.cpp
// server (201) it started, a node agent (300) with its engine (301), and the user's
// programs 401 and 402, and a program (500) whose process is gone from the tree.
class GPUUseTree : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.Process(1, 0, "systemd");
    rig.Process(self, 1, "tembramesh-core");
    rig.Process(201, self, "llama-server");
    // The node agent is a child of this client, as is server 201. Only the roots passed in tell
    // them apart, which is what the cases check.
    rig.Process(300, self, "garnock");
    rig.Process(301, 300, "llama-server");
    rig.Process(401, 1, "blender");
    rig.Process(402, 1, "game (x64)");
  }

  // `pmon` holds the JSON rows without the enclosing brackets. Braces are doubled because fmt
  // reads single ones as placeholders.
  GPUUse read(const std::string& pmon, int root = 0, std::vector<int> owned = {}) {
    rig.Machine(fmt::format(R"({{"gpus": [{{"name": "a"}}, {{"name": "b"}}], "pmon": [{}]}})", pmon));
    return readGPUUse(root, owned, rig.tools);
  }

  GPURig rig{NVIDIA_SMI_STANDIN};
  // The real PID, because readGPUUse() leaves out whatever getpid() returns.
  const int self = int(::getpid());
};

// Percentages are summed over programs but not over one program's GPUs: 12.5 and 40 for PID 401
// give 40, while 70 and 50 for two programs reach the cap of 100.
TEST_F(GPUUseTree, OtherProgramsAndTheirBusiestEngine) {
  struct Case {
    const char* what;
    std::string pmon;
    int root;
    std::vector<int> owned;
    double pct;
    std::string who;
  };
  const std::vector<Case> cases = {
      {"a process on two GPUs counts with its busiest",
       R"({"gpu": 0, "pid": 401, "sm": "12.5"}, {"gpu": 1, "pid": 401, "sm": "40"})", 0, {}, 40, "blender"},
      {"the sum is capped at 100",
       R"({"gpu": 0, "pid": 401, "sm": "70"}, {"gpu": 1, "pid": 402, "sm": "50"})", 0, {}, 100, "blender"},
      {"the running node agent and its engine are left out",
       R"({"gpu": 0, "pid": 300, "sm": "20"}, {"gpu": 0, "pid": 301, "sm": "90"}, {"gpu": 1, "pid": 402, "sm": "5"})",
       300, {}, 5, "game (x64)"},
      {"owned node agents are left out too",
       R"({"gpu": 0, "pid": 301, "sm": "90"})", 0, {300}, 0, ""},
      {"an engine this client started is the user's work",
       fmt::format(R"({{"gpu": 0, "pid": {}, "sm": "30"}}, {{"gpu": 0, "pid": 201, "sm": "25"}})", self), 0, {}, 25,
       "llama-server"},
      {"root 0 leaves out only this process",
       R"({"gpu": 0, "pid": 1, "sm": "3"}, {"gpu": 1, "pid": 301, "sm": "4"})", 0, {}, 7, "llama-server"},
      {"a process without a name", R"({"gpu": 0, "pid": 500, "sm": "8"})", 0, {}, 8, "pid 500"},
      {"idle processes and \"-\" use nothing", R"({"gpu": 0, "pid": 401, "sm": "-"}, {"gpu": 1, "pid": 402, "sm": "0"})",
       0, {}, 0, ""},
  };
  for (const Case& c : cases) {
    GPUUse u = read(c.pmon, c.root, c.owned);
    EXPECT_TRUE(u.Known && u.Attributed) << c.what;
    EXPECT_EQ(u.Pct, c.pct) << c.what;
    EXPECT_EQ(u.Who, c.who) << c.what;
  }
}

// Without the header even a row with 50 percent is ignored, and the result must read as unknown,
// not as idle.
TEST_F(GPUUseTree, NoValueWithoutTheMonitor) {
  rig.Machine(R"({"pmon_header": false, "gpus": [{"name": "a"}], "pmon": [{"gpu": 0, "pid": 401, "sm": "50"}]})");
  GPUUse u = readGPUUse(0, {}, rig.tools);
  EXPECT_FALSE(u.Known || u.Attributed);
  EXPECT_EQ(u.Pct, 0);

  rig.Machine(R"({"fail": true, "gpus": []})");
  EXPECT_FALSE(readGPUUse(0, {}, rig.tools).Known);
  rig.NoSMI();
  EXPECT_FALSE(readGPUUse(0, {}, rig.tools).Known);
}

TEST(ParsePmon, ColumnsFromTheHeader) {
  // An older tool prints fewer columns; the header says where pid and sm stand.
  PmonReading r = parsePmon(
      "# gpu        pid  type    sm   mem   enc   dec   command\r\n"
      "# Idx          #   C/G     %     %     %     %   name\r\n"
      "    0      14835     C    45    15     0     0   python\r\n"
      "    1          -     -     -     -     -     -   -\r\n"
      "    1      14835     C    x     1     0     0   python\r\n");
  EXPECT_TRUE(r.header);
  // The row with "x" is skipped whole, so PID 14835 keeps 45 from GPU 0; the "-" row has no
  // process.
  EXPECT_EQ(r.use, (std::map<int, double>{{14835, 45}}));
  EXPECT_FALSE(parsePmon("    0  14835  C  45\n").header);
}

TEST(ProcessTable, ParentsAndNamesFromProc) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  rig.Process(7, 1, "a) b (c");  // a name with parentheses and spaces
  rig.Process(8, 7, "child");
  (void)base::fs::MkdirAll(rig.tools.proc + "/self");
  (void)base::fs::MkdirAll(rig.tools.proc + "/9");  // ended while the folder was read
  ProcessTable t = readProcesses(rig.tools.proc);
  // "self" is not a number and folder 9 has no "stat", so neither appears.
  EXPECT_EQ(t.parent, (std::map<int, int>{{7, 1}, {8, 7}}));
  // The name itself contains ")", so only the last one in "stat" may end it.
  EXPECT_EQ(t.name[7], "a) b (c");
  EXPECT_EQ(descendants(7, t.parent), (std::set<int>{7, 8}));
  EXPECT_TRUE(descendants(0, t.parent).empty());
}

}  // namespace
}  // namespace client
