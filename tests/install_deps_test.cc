// scripts/install-deps as `make run` and `make test` call it, on a machine that has every
// package: the programs' call fetches nothing, and the tests' call, offline, keeps the
// test kernel it already has (a fresh cache with none is still an error). Offline is a
// proxy on a port of this computer that nothing listens on, so apt's download fails as it
// does without a network.
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"
#include "testing/standin/closed_port.h"

namespace {

base::proc::RunResult installDeps(const std::string& cache, const std::string& mode) {
  const standin::ClosedPort proxy;
  const std::string offline = proxy.url();
  base::proc::Command cmd{.path = SOURCE_DIR "/scripts/install-deps"};
  if (!mode.empty()) cmd.args = {mode};
  cmd.extraEnv = {"XDG_CACHE_HOME=" + cache, "http_proxy=" + offline, "https_proxy=" + offline};
  cmd.output = base::proc::Output::kCombined;
  return base::proc::Run(base::Background(), cmd);
}

TEST(InstallDeps, OfflineTheProgramsNeedNothingAndTheTestsKeepTheirKernel) {
  base::fs::TempDir tmp;
  const std::string kernels = tmp.Path("cache/tembra/guest-kernel");

  auto programs = installDeps(tmp.Path("cache"), "");
  EXPECT_EQ(programs.status.code, 0) << programs.output;
  EXPECT_FALSE(base::fs::Exists(kernels)) << "the programs' call fetched the test kernel";

  auto none = installDeps(tmp.Path("cache"), "test");
  EXPECT_NE(none.status.code, 0) << "no kernel at all is needed and cannot be fetched: " << none.output;

  ASSERT_TRUE(base::fs::MkdirAll(kernels));
  ASSERT_TRUE(base::fs::WriteAtomic(kernels + "/linux-image-6.1.0-1-amd64_6.1.1-1_amd64.deb", "an earlier one"));
  auto kept = installDeps(tmp.Path("cache"), "test");
  EXPECT_EQ(kept.status.code, 0) << kept.output;
  EXPECT_NE(kept.output.find("the test VM keeps the kernel already in " + kernels), std::string::npos) << kept.output;
}

}  // namespace
