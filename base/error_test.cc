#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrSentinel("sentinel");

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

}  // namespace
}  // namespace base
