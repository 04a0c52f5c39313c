// A lapsed attestation stays the node's current record, no longer valid, until it is purged.
#include <gtest/gtest.h>

#include "garnock/controller/controller.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

TEST(AttestLapse, CurrentRecordKeptUntilPurged) {
  auto c = NewController({});
  c->Now = [] { return kNow; };
  c->attestRefs["r"] = {.Ref = "r", .Claims = {.Class = "secret"}, .Since = kNow - base::kHour * 2, .Until = kNow - base::kHour};
  c->attestCur["n"] = "r";
  std::lock_guard lock(c->mu);
  c->lapseAttestationsLocked(kNow);
  EXPECT_EQ(c->attestCur.count("n"), 1u);
  EXPECT_EQ(c->attestRefNowLocked("n"), "");
  c->lapseAttestationsLocked(kNow - base::kHour + base::kHour * 24 * 30);
  EXPECT_EQ(c->attestCur.count("n"), 1u) << "30 days after Until is not yet more than 30";
  c->lapseAttestationsLocked(kNow + base::kHour * 24 * 31);
  EXPECT_TRUE(c->attestCur.empty());
  EXPECT_TRUE(c->attestRefs.empty());
}

}  // namespace
}  // namespace garnock
