#include "garnock/node/probe/machine_id.h"

#include <gtest/gtest.h>

namespace garnock {
namespace {

TEST(MachineID, ShortStableHashOfTheSource) {
  std::string a = machineIDOf("4c4c4544-0042-3510-8052-b4c04f4e4d32");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Every node hashes with the same label; a changed label would split each machine in two.
  EXPECT_EQ(a, "1a4114e60c666705");
  EXPECT_NE(a, machineIDOf("4c4c4544-0042-3510-8052-b4c04f4e4d33"));
  EXPECT_EQ(machineIDOf(""), "");
  // This machine has an installation ID or a host name, and the ID hides both.
  std::string here = machineID();
  EXPECT_EQ(here.size(), 16u);
  EXPECT_EQ(here.find(osMachineID().empty() ? "x" : osMachineID()), std::string::npos);
}

}  // namespace
}  // namespace garnock
