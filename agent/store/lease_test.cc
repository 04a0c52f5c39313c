/*
 * Runs the lease against both kinds of store, with a fake clock so that expiry comes from
 * advancing time and not from waiting. Each test builds several Lease objects over one store, and
 * they meet through the sealed record kept in the head "hive-t1.lease". A lease goes by the head
 * version it last wrote, so a takeover by another holder shows up as ErrHeadMoved on its next
 * Renew.
 */
#include <gtest/gtest.h>

#include "agent/store/lease.h"
#include "agent/store/store_fixture.h"

namespace agent {
namespace {

using store_testing::StoreFixture;

using store_testing::kCtx;

class LeaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  StoreFixture f{GetParam()};
  std::shared_ptr<const Keyring> keys = *NewKeyring(std::string(32, '\x21'), "hive-t1");
  // Half a second into a second, so the held error's expiry shows whole seconds.
  base::FakeClock clock{base::Time::Unix(1'700'000'000, 500'000'000)};

  // Each call gives a new Lease with no memory of earlier ones, so asking twice for one holder
  // plays a process that restarted.
  Lease lease(const std::string& holder) { return Lease(f.store, keys, "hive-t1", holder, kDefaultLeaseTTL, clock); }
};

INSTANTIATE_TEST_SUITE_P(Stores, LeaseTest, ::testing::Values("file", "http"),
                         [](const auto& info) { return info.param; });

TEST_P(LeaseTest, OneExecutorAtATime) {
  Lease a = lease("A");
  Lease b = lease("B");
  ASSERT_TRUE(a.Acquire(kCtx));
  EXPECT_EQ(a.version(), 1u);

  clock.Advance(base::kSecond * 10);
  auto held = b.Acquire(kCtx);
  ASSERT_FALSE(held);
  // The expiry counts from the moment A took the lease, not from B's attempt 10 s later:
  // 22:13:20.5 plus 60 s is 22:14:20.5, shown without the fraction.
  EXPECT_EQ(held.error().message(), "another executor holds the lease: A, until 2023-11-14T22:14:20Z");
  EXPECT_TRUE(held.error().is(ErrLeaseHeld));
  auto info = AsLeaseHeldError(held.error().wrap("run"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Holder, "A");
  EXPECT_EQ(info->Until, base::Time::Unix(1'700'000'060, 500'000'000));
  EXPECT_FALSE(AsLeaseHeldError(ErrLeaseHeld));

  ASSERT_TRUE(a.Renew(kCtx));
  ASSERT_TRUE(a.Release(kCtx));
  ASSERT_TRUE(b.Acquire(kCtx)) << "a released lease was not free at once";
  auto lost = a.Renew(kCtx);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(ErrHeadMoved)) << lost.error().message();
}

TEST_P(LeaseTest, ARestartedHolderTakesItsLeaseBackAndOthersWaitForTheExpiry) {
  ASSERT_TRUE(lease("A").Acquire(kCtx));
  Lease restarted = lease("A");
  ASSERT_TRUE(restarted.Acquire(kCtx)) << "the same holder was kept out of its own lease";
  EXPECT_EQ(restarted.version(), 2u);

  Lease b = lease("B");
  // One nanosecond before the expiry the lease still holds; at the exact instant of Until it is
  // free.
  clock.Advance(kDefaultLeaseTTL - base::kNanosecond);
  EXPECT_FALSE(b.Acquire(kCtx));
  clock.Advance(base::kNanosecond);
  ASSERT_TRUE(b.Acquire(kCtx)) << "an expired lease was not taken over";
  EXPECT_TRUE(restarted.Renew(kCtx).error().is(ErrHeadMoved));
}

TEST_P(LeaseTest, ALeaseUnderAnotherKeyIsNoLease) {
  ASSERT_TRUE(lease("A").Acquire(kCtx));
  Lease other(f.store, *NewKeyring(std::string(32, '\x22'), "hive-t1"), "hive-t1", "B", kDefaultLeaseTTL, clock);
  auto got = other.Acquire(kCtx);
  // A record that will not open is an error, not a free lease, so B cannot take over what it
  // cannot read.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "opening lease: wrong key or tampered data");
}

TEST_P(LeaseTest, CurrentReportsTheRecordAsItStands) {
  auto never = lease("A").Current(kCtx);
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_EQ(never->Holder, "");
  EXPECT_TRUE(never->Until.IsZero()) << "a never-run agent has no holder and no error";

  Lease a = lease("A");
  ASSERT_TRUE(a.Acquire(kCtx));
  // Kept to compare with the head after Current, which must not write even when the lease has run
  // out.
  const uint64_t version = a.version();
  clock.Advance(base::kHour);
  auto expired = lease("B").Current(kCtx);
  ASSERT_TRUE(expired) << expired.error().message();
  EXPECT_EQ(expired->Holder, "A") << "an expired lease is still reported";
  EXPECT_EQ(expired->Until, base::Time::Unix(1'700'000'060, 500'000'000));
  auto head = f.store->GetHead(kCtx, "hive-t1.lease");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, version) << "reading the lease wrote it";

  Lease other(f.store, *NewKeyring(std::string(32, '\x22'), "hive-t1"), "hive-t1", "B", kDefaultLeaseTTL, clock);
  auto sealed = other.Current(kCtx);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "opening lease: wrong key or tampered data");
}

}  // namespace
}  // namespace agent
