// `tembramesh-core` as a program: the desktop notification line, the uninstall that ends
// it, and a coding tool started in a terminal window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "tests/core_support.h"

namespace {

using coretest::Core;

// Starts a real core process and checks what it does beyond its HTTP answers: a line on its
// standard output, files gone from disk, its own exit, and the arguments a terminal receives.
// startDesktop has to be the first reader of the core's output, since it consumes the opening
// lines and brings back the cookie that Page sends with each post. After that a test posts through
// Page and then looks at the core's lines, files or exit code.
struct Page {
  int port;
  std::string cookie;

  int post(const std::string& path, const nlohmann::json& body, std::string* answer = nullptr) const {
    base::http::Client client;
    base::http::ClientRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + path};
    req.header.Set("Cookie", cookie);
    req.header.Set("X-Tamsel", "1");
    req.body = body.dump();
    auto resp = client.Do(base::Background(), req);
    // No answer at all becomes 0, which equals no expected HTTP status, so a dead core fails the
    // caller's comparison.
    if (!resp) return 0;
    std::string text = resp->ReadAll(1 << 20).value_or("");
    if (answer != nullptr) *answer = text;
    return resp->status();
  }
};

// A desktop-mode core, healthy, with the page's session.
Page startDesktop(Core& core, int port) {
  Page page{port, coretest::desktopSession(core, port)};
  EXPECT_FALSE(page.cookie.empty());
  return page;
}

TEST(CorePeriphery, DesktopNotificationThenUninstallEndsTheCore) {
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  for (const char* f : {"node.log", "presets.json", "local-models/m.gguf"}) {
    ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(d, "local-models")));
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(d, f), "x"));
  }
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", d, "-listen", "127.0.0.1:" + std::to_string(port)}, 0,
            {"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off"});
  ASSERT_TRUE(core.proc);
  Page page = startDesktop(core, port);

  // A notification takes one output line, so the line break and the three spaces in this body
  // arrive as a single space: "a b".
  EXPECT_EQ(page.post("/api/notify", {{"title", "Done"}, {"body", "a\n   b"}}), 200);
  EXPECT_EQ(core.Line(), R"(notify {"title":"Done","body":"a b"})");

  std::string answer;
  EXPECT_EQ(page.post("/api/uninstall", {{"confirm", "清除"}, {"delete_data", true}}, &answer), 200);
  auto o = nlohmann::json::parse(answer, nullptr, false);
  EXPECT_EQ(o["ok"], true) << answer;
  EXPECT_NE(std::find(o["removed"].begin(), o["removed"].end(), "node.log"), o["removed"].end()) << answer;
  // The core's input is still open here, so the exit comes from the uninstall itself. The files
  // are checked only afterwards, when the core can no longer write them.
  EXPECT_EQ(core.proc->Wait().code, 0);
  EXPECT_FALSE(base::fs::Exists(d + "/node.log"));
  // The presets and the local models stay even with delete_data set.
  EXPECT_TRUE(base::fs::Exists(d + "/presets.json"));
  EXPECT_TRUE(base::fs::Exists(d + "/local-models/m.gguf"));
}

TEST(CorePeriphery, LaunchOpensTheLauncherInATerminal) {
  base::fs::TempDir home;
  const std::string d = home.Path("d"), record = home.Path("record");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", "sk-user\n"));
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("term")));
  // The terminal stand-in: Debian's name for the user's terminal, first on PATH.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("term/x-terminal-emulator"),
                                    "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > " + record + "\n",
                                    0755));
  // Opening a named pipe waits for the other side, so the script and the read below meet without
  // polling, and the read ends when the script closes the pipe.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  const int port = standin::FreePort();
  Core core(home, {"-desktop", "-data", d, "-listen", "127.0.0.1:" + std::to_string(port)}, 0,
            {"PATH=" + home.Path("term") + ":" + std::getenv("PATH"), "TEMBRA_NO_HEARTBEAT=1"});
  ASSERT_TRUE(core.proc);
  Page page = startDesktop(core, port);

  std::string answer;
  ASSERT_EQ(page.post("/api/launch", {{"tool", "claude"}, {"model", "auto"}}, &answer), 200) << answer;
  std::ifstream in(record);
  const std::string lines((std::istreambuf_iterator<char>(in)), {});
  const std::string core_dir = std::string(CORE_PATH).substr(0, std::string(CORE_PATH).rfind('/'));
  // The first line is the terminal's working directory; after it each argument has its own line,
  // so a joined or split argument would show.
  EXPECT_EQ(lines, home.path() + "\n-e\n" + core_dir + "/bin/tembra\n-data\n" + d +
                       "\nlaunch\nclaude\n--model\nauto\n--yes\n--hold\n--via\nhttp://127.0.0.1:" +
                       std::to_string(port) + "\n");
  core.proc->CloseInput();
  EXPECT_EQ(core.proc->Wait().code, 0);
}

}  // namespace
