// A benchmark program's end, in a child program of the test's own: what its rig started
// (a child, and a grandchild in a session of its own that the child leaves behind) and
// what it wrote are gone once it returns, and once SIGINT stops it.
#include "testing/bench_rig/bench_rig.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"

namespace benchrig {
namespace {

struct rig {
  base::fs::TempDir dir;
  std::unique_ptr<base::proc::Process> child;
  rig() {
    if (!base::fs::WriteAtomic(dir.Path("written"), std::string(1 << 20, 'x'))) std::abort();
    auto c = base::proc::Start({.path = "/bin/sh",
                                .args = {"-c", "setsid sleep 600 & echo $! > " + dir.Path("grandchild") + "; exec sleep 600"}});
    if (!c) std::abort();
    child = std::move(*c);
  }
};

// Sets a rig up as a benchmark does and tells the test where its child, grandchild and
// folders are: "child grandchild tmpdir rigdir".
void startRig() {
  Install();
  rig& r = Keep(new rig());
  std::string grandchild;
  for (int i = 0; i < 10000 && grandchild.empty(); i++) {
    auto text = base::fs::ReadFile(r.dir.Path("grandchild"));
    if (text && text->ends_with("\n")) grandchild = std::string(base::TrimSpace(*text));
    if (grandchild.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string line = std::to_string(r.child->pid()) + " " + grandchild + " " + std::getenv("TMPDIR") + " " +
                           r.dir.path() + "\n";
  if (!base::fs::WriteAtomic(std::getenv("TEMBRA_BENCH_RIG_OUT"), line)) std::abort();
}

// Returns once the test has looked at what the rig made ("<out>.seen"), so the test never
// looks after the rig is already gone (a minute at most, for a test that stopped short).
TEST(BenchRigChild, Returns) {
  startRig();
  const std::string seen = std::string(std::getenv("TEMBRA_BENCH_RIG_OUT")) + ".seen";
  for (int i = 0; i < 60000 && !base::fs::Exists(seen); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Release();
}

TEST(BenchRigChild, WaitsForASignal) {
  startRig();
  for (;;) ::pause();
}

// Ended: no such process, or one that only waits to be reaped by whoever inherited it.
bool gone(pid_t pid) {
  for (int i = 0; i < 1000; i++) {
    auto stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BenchRig, NothingIsLeftAtTheEnd) {
  struct tc {
    const char* name;
    const char* filter;
    bool interrupt;
  };
  for (const tc& t : {tc{"return", "BenchRigChild.Returns", false}, tc{"SIGINT", "BenchRigChild.WaitsForASignal", true}}) {
    SCOPED_TRACE(t.name);
    base::fs::TempDir dir;
    const std::string out = dir.Path("out");
    auto p = base::proc::Start({.path = "/proc/self/exe",
                                .args = {std::string("--gtest_filter=") + t.filter},
                                .extraEnv = {"TEMBRA_BENCH_RIG_OUT=" + out, "TMPDIR=" + dir.path()},
                                .output = base::proc::Output::kNull});
    ASSERT_TRUE(p);
    std::string line;
    for (int i = 0; i < 10000 && line.empty(); i++) {
      if (auto text = base::fs::ReadFile(out)) line = *text;
      if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> fields;
    for (auto f : base::Split(base::TrimSpace(line), " ")) fields.emplace_back(f);
    ASSERT_EQ(fields.size(), 4u) << line;
    EXPECT_TRUE(base::fs::Exists(fields[3] + "/written"));
    EXPECT_TRUE(fields[3].starts_with(fields[2] + "/")) << "the rig's folder is in the run's own";
    if (t.interrupt) {
      ASSERT_TRUE((*p)->Signal(SIGINT));
    } else {
      ASSERT_TRUE(base::fs::WriteAtomic(out + ".seen", ""));
    }
    const auto status = (*p)->Wait();
    if (t.interrupt) {
      EXPECT_EQ(status.signal, SIGINT);
    } else {
      EXPECT_TRUE(status.Success());
    }
    EXPECT_TRUE(gone(std::stoi(fields[0]))) << "the child";
    EXPECT_TRUE(gone(std::stoi(fields[1]))) << "the grandchild";
    EXPECT_FALSE(base::fs::Exists(fields[2]));
  }
}

}  // namespace
}  // namespace benchrig
