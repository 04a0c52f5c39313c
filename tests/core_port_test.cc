// The usual page port: who owns it and where the client goes when it is taken. Each test
// gives its cores a usual port of its own (TEMBRA_PAGE_PORT), so these tests run beside
// each other and beside a client that the user runs on 18650.
#include <regex>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "core_support.h"

namespace {

using coretest::Core;
using coretest::runCore;

class UsualPort : public ::testing::Test {
 protected:
  // The client moves up to 49 ports on when the usual one is taken, so those are claimed too.
  const int usual = standin::FreePorts(50);
  const std::string usualListen = "127.0.0.1:" + std::to_string(usual);
};

TEST_F(UsualPort, AnotherProgramThereMovesTheClientToTheNextPort) {
  base::http::Server other([](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("hello"); });
  ASSERT_TRUE(other.Listen(usualListen));

  base::fs::TempDir home;
  Core core(home, {"-desktop", "-data", home.Path("d")}, usual);
  ASSERT_TRUE(core.proc);
  std::string line = core.Line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/)"))) << line;
  const int port = std::stoi(m[1]);
  EXPECT_GE(port, usual + 1);
  EXPECT_LE(port, usual + 49);
  while (core.Line() != "health-ok") {
  }
  core.proc->CloseInput();
  EXPECT_EQ(core.proc->Wait().code, 0);
  auto log = base::fs::ReadFile(home.Path("d/client.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(" WARN the usual port is taken by another program; using another page=http://127.0.0.1:" +
                      std::to_string(port) + "/\n"),
            std::string::npos)
      << *log;

  // Given explicitly, even with the usual value, the address is not changed.
  auto given = runCore(home, {"-no-browser", "-data", home.Path("d"), "-listen", usualListen}, usual);
  EXPECT_EQ(given.code, 1);
  EXPECT_TRUE(given.out.starts_with("cannot listen on " + usualListen + ": ")) << given.out;
  (void)other.Shutdown(base::Duration());
}

TEST_F(UsualPort, ARunningClientOwnsThePage) {
  base::fs::TempDir home;
  Core first(home, {"-desktop", "-data", home.Path("first")}, usual);
  ASSERT_TRUE(first.proc);
  EXPECT_EQ(first.Line(), "page http://" + usualListen + "/");
  while (first.Line() != "health-ok") {
  }

  auto second = runCore(home, {"-no-browser", "-data", home.Path("second")}, usual);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "Tembra 已经在运行：http://" + usualListen + "/\n");
  auto log = base::fs::ReadFile(home.Path("second/client.log"));
  EXPECT_EQ(log.value_or(""), "") << "the second start never served";

  // Inside the desktop program the page is announced at once while the core waits its
  // turn; the end of its input ends the wait.
  Core waiting(home, {"-desktop", "-data", home.Path("third")}, usual);
  ASSERT_TRUE(waiting.proc);
  EXPECT_EQ(waiting.Line(), "page http://" + usualListen + "/");
  waiting.proc->CloseInput();
  EXPECT_EQ(waiting.proc->Wait().code, 0);

  first.proc->CloseInput();
  EXPECT_EQ(first.proc->Wait().code, 0);
}

}  // namespace
