// The desktop program with the real client core beside it.
#include "tests/desktop_support.h"

namespace {

using namespace desktoptest;

// The real client core beside the shell: its update check goes to the shell, which answers.
TEST_F(Desktop, TheRealCoreAsksTheShellForUpdates) {
  ASSERT_TRUE(useCore(REAL_CORE));
  int port = standin::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto shell = start({"--hidden", "--data", tmp_.Path("data"), "--listen", "127.0.0.1:" + std::to_string(port)}, "",
                     {"TEMBRA_PAGE_PORT=" + std::to_string(standin::FreePort()), "TEMBRA_NO_HEARTBEAT=1"});
  ASSERT_TRUE(shell);
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "-b", tmp_.Path("jar"), "-c", tmp_.Path("jar")});
    auto r = base::proc::Run(base::Background(), {.path = "curl", .args = std::move(args)});
    return r.output;
  };
  ASSERT_TRUE(eventually([&] { return curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/"}) == "200"; }))
      << shell->text();
  EXPECT_EQ(curl({"-X", "POST", "-H", "X-Tamsel: 1", "-w", " %{http_code}", base + "/api/update/check"}), "{}\n 200");
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
}

}  // namespace
