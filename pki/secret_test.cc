/*
 * Runs the three forms of a secret value, the flag built on them and the reading of share files
 * against real temporary files and environment variables. The tests that need a variable set it
 * themselves, since the environment belongs to the whole process.
 */
#include "pki/secret.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace pki {
namespace {

TEST(Secret, ResolvesLiteralFileAndEnvironment) {
  base::fs::TempDir dir;
  std::string path = dir.Path("token");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "  s3cret\n"));
  ::setenv("TEMBRA_SECRET_TEST", "\tfrom-env \n", 1);
  ::unsetenv("TEMBRA_SECRET_UNSET");

  EXPECT_EQ(*ResolveSecret("@" + path), "s3cret");
  EXPECT_EQ(*ResolveSecret("env:TEMBRA_SECRET_TEST"), "from-env");
  auto names = SecretEnvironmentNames();
  // The set of names is shared by the process, so the test looks for its own name and not for an
  // exact list.
  EXPECT_NE(std::find(names.begin(), names.end(), "TEMBRA_SECRET_TEST"), names.end());
  EXPECT_EQ(*ResolveSecret("literal "), "literal ");  // a literal is kept as given
  auto unset = ResolveSecret("env:TEMBRA_SECRET_UNSET");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "environment variable TEMBRA_SECRET_UNSET is not set");
  EXPECT_FALSE(ResolveSecret("@" + dir.Path("missing")));
}

TEST(Secret, FlagResolvesAndNeverPrintsADefault) {
  ::setenv("TEMBRA_SECRET_TEST", "Zq9secretvalue", 1);
  base::flag::FlagSet fs("node", base::flag::ErrorPolicy::kContinueOnError);
  std::ostringstream out;
  fs.SetOutput(out);
  // A non-empty start shows that SecretVar clears the string before anything is parsed.
  std::string token = "stale";
  SecretVar(fs, &token, "join-token", "enrolment token");
  EXPECT_EQ(token, "");
  ASSERT_TRUE(fs.Parse({"-join-token", "env:TEMBRA_SECRET_TEST"}));
  EXPECT_EQ(token, "Zq9secretvalue");
  // Printed after the parse, when `token` already holds the secret: a default taken from the
  // current value would show up in the output.
  fs.PrintDefaults();
  EXPECT_NE(out.str().find("enrolment token (a literal, @file, or env:NAME; prefer the last two)"),
            std::string::npos);
  EXPECT_EQ(out.str().find("Zq9secretvalue"), std::string::npos);

  base::flag::FlagSet bad("node", base::flag::ErrorPolicy::kContinueOnError);
  bad.SetOutput(out);
  std::string other;
  SecretVar(bad, &other, "join-token", "enrolment token");
  EXPECT_FALSE(bad.Parse({"-join-token=env:TEMBRA_SECRET_UNSET"}));
}

TEST(Secret, ReadSharesFromAListOfFiles) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("a.share"), "1-0a0b\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("b.share"), "  3-0c0d  "));
  // The list splits into four items, two of them blank. Naming b before a shows that the order
  // given is kept, not sorted.
  auto shares = readShares(" " + dir.Path("b.share") + " ,, " + dir.Path("a.share") + ",");
  ASSERT_TRUE(shares) << shares.error().message();
  EXPECT_EQ(*shares, (std::vector<std::string>{"3-0c0d", "1-0a0b"}));
  EXPECT_EQ(readShares(" , ,").error().message(), "no key shares given");
  EXPECT_EQ(readShares("").error().message(), "no key shares given");
  // One unreadable file fails the whole call, even though a.share was read, and the error names
  // the path.
  auto missing = readShares(dir.Path("a.share") + "," + dir.Path("gone.share"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("gone.share"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace pki
