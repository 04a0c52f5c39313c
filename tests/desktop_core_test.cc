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
  base::http::Client client;
  std::string cookie;
  ASSERT_TRUE(eventually([&] {
    auto root = client.Get(base::Background(), base + "/");
    if (!root || root->status() != 200) return false;
    std::string set = root->header().Get("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
    return true;
  })) << shell->text();
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/update/check";
  req.header.Set("Cookie", cookie);
  req.header.Set("X-Tamsel", "1");
  auto check = client.Do(base::Background(), req);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status(), 200);
  EXPECT_EQ(check->ReadAll(1 << 20).value_or(""), "{}\n");
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
}

}  // namespace
