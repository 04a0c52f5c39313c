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

// The build tree's program, where the README names it, started from a fresh home with no
// ~/.local/share and no XDG_RUNTIME_DIR: it makes its folders, starts the core that the
// build placed beside it and shows that core's page.
TEST_F(Desktop, TheBuildTreesProgramShowsItsCoreFromAFreshHome) {
  const std::string fresh = tmp_.Path("fresh");
  ASSERT_TRUE(base::fs::MkdirAll(fresh, 0700));
  const int port = standin::FreePort();
  auto p = base::proc::Start({.path = TEMBRAMESH,
                              .args = {"--listen", "127.0.0.1:" + std::to_string(port)},
                              .dir = tmp_.path(),
                              .env = freshEnv({"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                               "HOME=" + fresh, "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                               "NO_AT_BRIDGE=1",
                                               "TEMBRA_PAGE_PORT=" + std::to_string(standin::FreePort()),
                                               "TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off"}),
                              .output = base::proc::Output::kCombined});
  ASSERT_TRUE(p) << p.error().message();
  Lines shell(std::move(*p));
  // The core's pages have a background and a text colour of their own (the splash's are
  // others): the window holds the core's first page once both are drawn.
  ASSERT_TRUE(eventually([&] { return viewable() && pixels("fafafa") > 500000 && pixels("111111") > 10000; }))
      << shell.text();
  EXPECT_EQ(pixels(kSplash), 0);
  screenshot("build-tree-program-fresh-home");
  const std::string log = readFile(fresh + "/.config/Tembra/client.log");
  EXPECT_NE(log.find(" page=http://127.0.0.1:" + std::to_string(port) + "/ "), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat((fresh + "/.local/share/net.tembra.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(trayMenuHas("Quit")) << shell.text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(shell), 0) << shell.text();
}

// The desktop entry of an install into a prefix of its own starts the window: its Exec
// names the installed program, which shows the installed core's page.
TEST_F(Desktop, TheInstalledDesktopEntryStartsTheWindow) {
  const std::string prefix = tmp_.Path("prefix");
  auto installed = base::proc::Run(base::Background(), {.path = CMAKE_COMMAND, .args = {"--install", BUILD_DIR, "--prefix", prefix},
                                                        .output = base::proc::Output::kCombined});
  ASSERT_EQ(installed.status.code, 0) << installed.output;
  const std::string entry = readFile(prefix + "/share/applications/tembramesh.desktop");
  const size_t at = entry.find("\nExec=\"");
  ASSERT_NE(at, std::string::npos) << entry;
  const size_t from = at + 7;
  const std::string program = entry.substr(from, entry.find('"', from) - from);
  EXPECT_EQ(entry.substr(from + program.size(), 4), "\" %U") << entry;
  EXPECT_EQ(program, prefix + "/lib/tembra/tembramesh");

  const std::string fresh = tmp_.Path("fresh-installed");
  ASSERT_TRUE(base::fs::MkdirAll(fresh, 0700));
  auto p = base::proc::Start({.path = program,
                              .args = {"--listen", "127.0.0.1:" + std::to_string(standin::FreePort())},
                              .dir = tmp_.path(),
                              .env = freshEnv({"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                               "HOME=" + fresh, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "NO_AT_BRIDGE=1",
                                               "TEMBRA_PAGE_PORT=" + std::to_string(standin::FreePort()),
                                               "TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off"}),
                              .output = base::proc::Output::kCombined});
  ASSERT_TRUE(p) << p.error().message();
  Lines shell(std::move(*p));
  ASSERT_TRUE(eventually([&] { return viewable() && pixels("fafafa") > 500000 && pixels("111111") > 10000; }))
      << shell.text();
  screenshot("installed-desktop-entry");
  ASSERT_TRUE(trayMenuHas("Quit")) << shell.text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(shell), 0) << shell.text();
}

// A single-instance folder that cannot be made stops the start with the folder and the
// reason.
TEST_F(Desktop, ASingleInstanceFolderThatCannotBeMadeIsNamed) {
  const std::string home = tmp_.Path("home-file");
  writeFile(home, "not a folder");
  auto r = base::proc::Run(base::Background(),
                           {.path = TEMBRAMESH,
                            .env = freshEnv({"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                             "HOME=" + home, "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"}),
                            .output = base::proc::Output::kCombined});
  EXPECT_EQ(r.status.code, 101) << r.output;
  EXPECT_NE(r.output.find("Tembra could not start: single instance folder " + home +
                          "/.local/share/net.tembra.desktop: mkdir " + home + ": not a directory\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
