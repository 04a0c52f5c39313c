/*
 * Checks which reason Cause() reports once a context has ended. The first test runs a table of
 * endings over a plain parent, a cause context and a child of it, and reads the cause from the
 * last two. The other tests nest one cause context in another and put a timeout beneath one.
 */
#include "base/context_cause.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error& kLost = Sentinel("the lease was lost");

TEST(ContextCause, TheFirstCancellationSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(CancelCauseFunc&, CancelFunc&)> end;
    const Error* want;  // null: plain cancellation
  };
  const std::vector<Case> cases = {
      {"with a cause", [](CancelCauseFunc& c, CancelFunc&) { c(kLost); }, &kLost},
      {"without one", [](CancelCauseFunc& c, CancelFunc&) { c(std::nullopt); }, nullptr},
      {"a cause after a plain cancel is dropped",
       [](CancelCauseFunc& c, CancelFunc&) {
         c(std::nullopt);
         c(kLost);
       },
       nullptr},
      {"a cause after the parent ended is dropped",
       [](CancelCauseFunc& c, CancelFunc& parent) {
         parent();
         c(kLost);
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    // Contexts are made anew for each case because an ended one stays ended.
    auto [parent, cancelParent] = WithCancel(Background());
    auto [ctx, cancel] = WithCancelCause(parent);
    auto [child, cancelChild] = WithCancel(ctx);
    EXPECT_FALSE(Cause(ctx)) << tc.name << ": a running context has no cause";
    tc.end(cancel, cancelParent);
    ASSERT_TRUE(ctx.Done()) << tc.name;
    EXPECT_TRUE(ctx.Err()->is(ErrCanceled)) << tc.name << ": the work sees a plain cancellation";
    for (const Context* c : {&ctx, &child}) {
      auto cause = Cause(*c);
      ASSERT_TRUE(cause) << tc.name;
      // With want null the cause must be ErrCanceled: in the fourth case parent() ends ctx first,
      // so the kLost that follows must not show.
      EXPECT_TRUE(tc.want ? cause->is(*tc.want) : cause->is(ErrCanceled)) << tc.name << ": " << cause->message();
    }
  }
}

TEST(ContextCause, AnOuterCauseReachesAnInnerCauseContext) {
  auto [outer, cancelOuter] = WithCancelCause(Background());
  auto [inner, cancelInner] = WithCancelCause(outer);
  cancelOuter(kLost);
  ASSERT_TRUE(inner.Done());
  EXPECT_TRUE(Cause(inner)->is(kLost));
  // inner has already ended with the outer cause, so this error has to be dropped.
  cancelInner(Error("too late"));
  EXPECT_TRUE(Cause(inner)->is(kLost));
  EXPECT_FALSE(Cause(WithoutCancel(inner))) << "a detached context never ends";
}

TEST(ContextCause, ADeadlineIsItsOwnCause) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [timed, stop] = WithTimeout(ctx, Duration::Nanoseconds(1));
  // Only the one-nanosecond timeout can end this wait, as ctx is still running.
  timed.Wait();
  EXPECT_TRUE(Cause(timed)->is(ErrDeadlineExceeded));
  stop();
  cancel(std::nullopt);
}

}  // namespace
}  // namespace base
