/*
 * Checks the trimming rules of tailBuffer on plain strings, then runs real programs through
 * startExec to see their output collected, their end noticed and a failed start reported.
 */
#include "garnock/node/engines/engine_proc.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace garnock {
namespace {

TEST(TailBuffer, KeepsTheLastBytesAndTheLastTwoShortLines) {
  tailBuffer big(2048);
  big.write(std::string(3000, 'x'));
  big.write(std::string(2000, 'y'));
  // Of 5000 bytes the last 2048 stay: all 2000 y and 48 x. Without a newline, text() has no lines
  // to cut.
  EXPECT_EQ(big.text(), std::string(48, 'x') + std::string(2000, 'y'));

  struct Case {
    std::string written, want;
  };
  // Longer than the 298-byte bound for a short last line, so the lines before it are all kept.
  const std::string long400(400, 'z');
  for (const Case& c : std::vector<Case>{
           {"one\ntwo\nthree\n", "two\nthree"},
           {"one\ntwo\n" + long400 + "\n", "one\ntwo\n" + long400},
           {"  single line \n", "single line"},
           {"first\nsecond", "first\nsecond"},
           {"", ""},
       }) {
    tailBuffer b(2048);
    b.write(c.written);
    EXPECT_EQ(b.text(), c.want) << c.written;
  }
}

// The program's end is told by Exited; poll it the way the supervisor does.
bool waitExited(const execProc& p) {
  // Gives up after 1000 sleeps of 10 ms, about ten seconds, so a stuck program fails the test
  // instead of hanging it.
  for (int i = 0; i < 1000 && !p.Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return p.Exited();
}

TEST(ExecProc, CollectsBothStreamsAndNoticesTheEnd) {
  auto p = startExec({.path = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(waitExited(**p));
  EXPECT_EQ((*p)->Output(), "out\nerr");

  // Sleeps far longer than the polling lasts, so an end seen below comes from Kill.
  auto sleeper = startExec({.path = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE((*sleeper)->Exited());
  (*sleeper)->Kill();
  EXPECT_TRUE(waitExited(**sleeper));
  (*sleeper)->Kill();  // harmless once ended

  // A program that cannot be run is an error of startExec itself, not a process that exits early.
  auto missing = startExec({.path = "/nonexistent/llama-server"});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace garnock
