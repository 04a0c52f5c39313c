#include "client/system/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// Sets the file's modification time `age` into the past.
void age(const std::string& path, base::Duration by) {
  base::Time t = base::SystemClock().Now() - by;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t.UnixSeconds();
  times[0].tv_nsec = times[1].tv_nsec = t.Nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileLock, HoldsThePidUntilUnlocked) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("engine.lock");
  auto lock = lockFile(base::Background(), path, nullptr);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(*base::fs::ReadFile(path), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second taker waits and gives up with its context.
  std::atomic<int> told = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 100);
  auto second = lockFile(ctx, path, [&] { told++; });
  cancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(base::ErrDeadlineExceeded));
  EXPECT_EQ(told, 1);

  (*lock)->Unlock();
  EXPECT_FALSE(base::fs::Exists(path));
  (*lock)->Unlock();  // a second call changes nothing
}

TEST(FileLock, AStaleLockIsTakenOverAtOnce) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("model.lock");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "999999\n"));
  age(path, base::kSecond * 61);
  bool told = false;
  auto lock = lockFile(base::Background(), path, [&] { told = true; });
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_FALSE(told);
  EXPECT_EQ(*base::fs::ReadFile(path), std::to_string(::getpid()) + "\n");
}

TEST(FileLock, ALiveLockIsReportedOnceAndRetried) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("model.lock");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "999999\n"));
  age(path, base::kSecond * 59);
  int told = 0;
  // The holder "dies" while we wait: its lock turns stale, and the next retry takes it.
  auto lock = lockFile(base::Background(), path, [&] {
    told++;
    age(path, base::kSecond * 61);
  });
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(told, 1);
}

// Two processes that find one stale lock at the same moment: the takeover lets only one of
// them in at a time, so the log holds enter/leave pairs that never interleave.
TEST(FileLock, TwoProcessesTakingOverOneStaleLockTakeTurns) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("engine.lock");
  const std::string log = tmp.Path("log");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "999999\n"));
  age(path, base::kSecond * 61);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // both start when the parent closes the pipe
      auto lock = lockFile(base::Background(), path, nullptr);
      if (!lock) ::_exit(3);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      (void)!::write(fd, "+", 1);
      // Holding the lock is the work here: the other process must not get in meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      (void)!::write(fd, "-", 1);
      ::close(fd);
      (*lock)->Unlock();
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(*base::fs::ReadFile(log), "+-+-");
}

TEST(FileLock, OtherCreationErrorsReturnAtOnce) {
  base::fs::TempDir tmp;
  bool told = false;
  auto lock = lockFile(base::Background(), tmp.Path("missing/x.lock"), [&] { told = true; });
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("no such file or directory"), std::string::npos) << lock.error().message();
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace client
