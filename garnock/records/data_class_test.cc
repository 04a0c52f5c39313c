/*
 * Checks that ranks rise strictly from public to secret, and that matching is case-sensitive, so
 * "Secret" gets -1.
 */
#include "garnock/records/data_class.h"

#include <gtest/gtest.h>

namespace garnock {
namespace {

TEST(DataClass, Ranks) {
  EXPECT_LT(DataClassRank("public"), DataClassRank("internal"));
  EXPECT_LT(DataClassRank("internal"), DataClassRank("confidential"));
  EXPECT_LT(DataClassRank("confidential"), DataClassRank("secret"));
  EXPECT_EQ(DataClassRank("Secret"), -1);
}

}  // namespace
}  // namespace garnock
