#include "base/signal_watch.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

namespace base {
namespace {

std::set<int> threadIDs() {
  std::set<int> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(std::stoi(e.path().filename()));
  return ids;
}

struct seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> sigs;
  void add(int sig) {
    std::lock_guard lock(mu);
    sigs.push_back(sig);
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sigs.size() >= n; });
  }
};

// Each signal reaches `on` with its number, also one the kernel hands to the watcher's own
// thread while it waits in read (which then fails with EINTR); after Stop the old handler
// is back.
TEST(SignalWatch, EverySignalReachesOnAlsoOneTakenByTheWatcherItself) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &before), 0);
  seen got;
  const std::set<int> threads = threadIDs();
  SignalWatch watch({SIGUSR1, SIGUSR2}, [&](int sig) { got.add(sig); });
  int watcher = -1;
  for (int id : threadIDs()) {
    if (!threads.contains(id)) watcher = id;
  }
  ASSERT_NE(watcher, -1);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in read
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), watcher, SIGUSR1), 0);
  ASSERT_TRUE(got.waitFor(1)) << "a signal taken by the watcher's thread was lost";
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(got.waitFor(2));
  EXPECT_EQ(got.sigs, (std::vector<int>{SIGUSR1, SIGUSR2}));

  watch.Stop();
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace base
