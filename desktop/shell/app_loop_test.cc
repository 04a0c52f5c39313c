// Work posted to the main loop runs on the loop's thread, also when the loop is not running.
#include <glib.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/shell.h"

namespace {

void runPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(Post, RunsOnTheLoopsThreadWhetherOrNotTheLoopRuns) {
  const std::thread::id main = std::this_thread::get_id();

  // From the main thread, with no loop holding the context: at once, as before.
  std::thread::id ranOn;
  desktop::shell::Post([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, main);

  // From a worker while no loop runs (before it starts, or after it quit): never on the
  // worker, which would drive the toolkit from the wrong thread; on the next turn instead.
  ranOn = {};
  std::thread worker([&] { desktop::shell::Post([&] { ranOn = std::this_thread::get_id(); }); });
  const std::thread::id workerId = worker.get_id();
  worker.join();
  EXPECT_NE(ranOn, workerId);
  EXPECT_EQ(ranOn, std::thread::id{});
  runPending();
  EXPECT_EQ(ranOn, main);
}

}  // namespace
