#include "client/system/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// The id of a process that has ended.
pid_t endedPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(FolderLock, OneHolderAtATimeAndItsRecord) {
  base::fs::TempDir tmp;
  const std::string data = tmp.Path("d/e");
  EXPECT_FALSE(FolderHolderOf(data)) << "no folder, no holder";
  auto first = HoldFolder(data);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first) << "a missing folder is made and taken";
  const std::string path = data + "/client.lock";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto holder = FolderHolderOf(data);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->page, "") << "not listening yet";
  ASSERT_TRUE((*first)->Record("http://127.0.0.1:18760/"));
  EXPECT_EQ(*base::fs::ReadFile(path), "{\"pid\":" + std::to_string(::getpid()) + ",\"page\":\"http://127.0.0.1:18760/\"}\n");
  EXPECT_EQ(FolderHolderOf(data)->page, "http://127.0.0.1:18760/");

  // A second taker (its own open of the file, as another process has) is refused and
  // changes nothing.
  auto second = HoldFolder(data);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(FolderHolderOf(data)->page, "http://127.0.0.1:18760/");

  // Once released, the record that stays behind names no one, and the folder can be taken.
  first->reset();
  EXPECT_FALSE(FolderHolderOf(data));
  auto again = HoldFolder(data);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(FolderHolderOf(data)->page, "") << "the last holder's page is gone";
}

TEST(FolderLock, ARecordNotYetReplacedNamesNoOne) {
  base::fs::TempDir tmp;
  const std::string data = tmp.path();
  auto lock = HoldFolder(data);
  ASSERT_TRUE(lock && *lock);
  // What a holder that ended left, read in the moment before the new holder's own record.
  const std::string path = data + "/client.lock";
  for (const std::string& text : {"{\"pid\":" + std::to_string(endedPid()) + ",\"page\":\"http://127.0.0.1:1/\"}\n",
                                  std::string("{\"pid\":"), std::string()}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    auto holder = FolderHolderOf(data);
    ASSERT_TRUE(holder) << "the folder is held: " << text;
    EXPECT_EQ(holder->pid, 0) << text;
    EXPECT_EQ(holder->page, "") << text;
  }
}

TEST(FolderLock, ALookIsNoHolder) {
  base::fs::TempDir tmp;
  const std::string data = tmp.path();
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/client.lock", ""));
  // Someone looking holds the lock shared; that makes no holder of the folder.
  int look = ::open((data + "/client.lock").c_str(), O_RDONLY);
  ASSERT_GE(look, 0);
  ASSERT_EQ(::flock(look, LOCK_SH), 0);
  EXPECT_FALSE(FolderHolderOf(data));
  // A start that meets the look waits it out rather than taking it for a client.
  std::thread looker([look] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(look);
  });
  auto lock = HoldFolder(data);
  looker.join();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(*lock);
}

}  // namespace
}  // namespace client
