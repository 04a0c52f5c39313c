/*
 * Checks how "TEMBRA_CORES" is parsed and that it overrides the real machine. The variable belongs
 * to the whole process, so the test clears it before measuring and again at the end.
 */
#include "base/cpus.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Cores, TheEnvironmentStandsForTheMachine) {
  struct row {
    const char* text;
    std::optional<Cores> want;
  } rows[] = {
      {"1", Cores{1, 1}},
      {"2", Cores{2, 2}},
      {"8,16", Cores{8, 16}},
      {" 4 , 4 ", Cores{4, 4}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"8,4", std::nullopt},
      {"two", std::nullopt},
      {"2,", std::nullopt},
      {"99999", std::nullopt},
  };
  // Spaces around a number are trimmed, so " 4 , 4 " reads as 4 and 4; "2," fails because the part
  // after the comma is empty.
  for (const row& r : rows) EXPECT_EQ(parseCores(r.text), r.want) << '"' << r.text << '"';

  ::unsetenv("TEMBRA_CORES");
  // Measured with the variable unset, to compare with the fallback below.
  const Cores machine = MachineCores();
  EXPECT_GE(machine.physical, 1);
  EXPECT_LE(machine.physical, machine.logical);
  ::setenv("TEMBRA_CORES", "3,6", 1);
  EXPECT_EQ(MachineCores(), (Cores{3, 6}));
  EXPECT_EQ(UsableCPUs(), 6u);
  ::setenv("TEMBRA_CORES", "6,3", 1);
  EXPECT_EQ(MachineCores(), machine) << "a value that does not read is ignored";
  ::unsetenv("TEMBRA_CORES");
}

}  // namespace
}  // namespace base
