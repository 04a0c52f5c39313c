#include "base/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"

namespace base {
namespace {

const Error& ErrSentinel = Sentinel("sentinel");

Result<int> half(int n) {
  if (n % 2 != 0) return Errorf("{} is odd", n);
  return n / 2;
}

Result<void> chain(int n) {
  auto r = half(n);
  if (!r) return r.error().wrap("chain");
  return Ok();
}

TEST(Error, WrapKeepsTextAndSentinel) {
  Error wrapped = ErrSentinel.wrap("inner").wrap("outer");
  EXPECT_EQ(wrapped.message(), "outer: inner: sentinel");
  EXPECT_TRUE(wrapped.is(ErrSentinel));
  EXPECT_FALSE(Error("sentinel").is(ErrSentinel)) << "same text is not the same error";
  Error custom = Wrapf(ErrSentinel, "read {}: {}", "x", ErrSentinel.message());
  EXPECT_EQ(custom.message(), "read x: sentinel");
  EXPECT_TRUE(custom.is(ErrSentinel));
  ASSERT_NE(custom.cause(), nullptr);
  EXPECT_EQ(*custom.cause(), ErrSentinel);
}

TEST(Result, ValueOrError) {
  auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "3 is odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  auto v = chain(5);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "chain: 5 is odd");
  EXPECT_TRUE(chain(4));
  Result<std::string> s = "text";
  EXPECT_EQ(s->size(), 4u);
}

// Set by ExitChild: the thread waits on the first pipe, the exit step on the second.
int goFd[2] = {-1, -1};
int doneFd[2] = {-1, -1};

// A function of the program's own finalisers, which glibc runs after every static
// destructor, when nothing of the program's state should be relied on any more except what
// is never destroyed. It lets the waiting thread go and waits until it is through.
__attribute__((destructor)) void letTheLateThreadRun() {
  if (goFd[1] < 0) return;
  char c = 'g';
  if (::write(goFd[1], &c, 1) != 1) return;
  (void)!::read(doneFd[0], &c, 1);
}

// Run in a child process by the test below. A detached thread that outlives main, as an
// engine's exit waiter or the deadline timer does, copies sentinels and tests for them once
// exit has destroyed every static object.
TEST(ErrorExitChild, CopiesSentinelsAfterExit) {
  const char* out = std::getenv("TEMBRA_ERROR_EXIT_OUT");
  if (out == nullptr) GTEST_SKIP() << "run as a child of SentinelsOutliveExit";
  ASSERT_EQ(::pipe(goFd), 0);
  ASSERT_EQ(::pipe(doneFd), 0);
  const int outFd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(outFd, 0);
  std::thread([outFd] {
    char c;
    if (::read(goFd[0], &c, 1) != 1) return;
    std::string line;
    for (const Error* sentinel : {&ErrSentinel, &ErrCanceled, &ErrDeadlineExceeded}) {
      const Error copy = *sentinel;
      const Error wrapped = copy.wrap("late");
      line += wrapped.message() + (wrapped.is(*sentinel) ? " (is)\n" : " (is not)\n");
    }
    (void)!::write(outFd, line.data(), line.size());
    ::close(outFd);
    (void)!::write(doneFd[1], "d", 1);
  }).detach();
}

TEST(Error, SentinelsOutliveExit) {
  fs::TempDir dir;
  const std::string out = dir.Path("out");
  auto r = proc::Run(Background(), {.path = "/proc/self/exe",
                                    .args = {"--gtest_filter=ErrorExitChild.CopiesSentinelsAfterExit"},
                                    .extraEnv = {"TEMBRA_ERROR_EXIT_OUT=" + out},
                                    .output = proc::Output::kCombined});
  EXPECT_TRUE(r.status.Success()) << r.output;
  auto written = fs::ReadFile(out);
  ASSERT_TRUE(written) << r.output;
  EXPECT_EQ(*written,
            "late: sentinel (is)\n"
            "late: context canceled (is)\n"
            "late: context deadline exceeded (is)\n");
}

}  // namespace
}  // namespace base
