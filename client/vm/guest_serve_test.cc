// The guest server that the image made here carries: the built core started as
// "guest-serve", as the image's init starts it, spoken to by the client the VM cell uses.
#include "client/vm/guest_serve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cell/guest_client.h"
#include "base/fs.h"
#include "base/proc.h"
#include "client/vm/guest_rig_test.h"

namespace client {
namespace {

using guestrig::bg;

// One running server process with a client set up for it. The constructor returns once the server
// has announced its address, so a test can send requests at once; each test ends the process
// itself through the shutdown route.
struct servedGuest {
  servedGuest() {
    // Port 0 leaves the choice to the system, so no fixed port has to be free. The token goes in
    // through the environment, and the flag only names the variable.
    base::proc::Command cmd{.path = CORE_PATH,
                            .args = {"guest-serve", "-listen", "tcp:127.0.0.1:0", "-bots-dir", bots.path(),
                                     "-state-dir", state.Path("hive-state"), "-runsc", "/usr/bin/runsc", "-token-env",
                                     "TEMBRA_GUEST_TOKEN", "-ready-file", bots.Path(".wsl-ready.json")},
                            .extraEnv = {"TEMBRA_GUEST_TOKEN=t0ken"},
                            .output = base::proc::Output::kNull};
    auto started = base::proc::Start(cmd);
    EXPECT_TRUE(started) << started.error().message();
    proc = std::move(*started);
    // The ready file is the server's own word that it serves; the host polls it the same way.
    std::string ready;
    // Up to 500 tries of 10 ms, about five seconds. If the file never comes, the parse below
    // throws on the empty text and the test ends there.
    for (int i = 0; i < 500 && ready.empty(); i++) {
      ready = base::fs::ReadFile(bots.Path(".wsl-ready.json")).value_or("");
      if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.BaseURL = nlohmann::json::parse(ready).value("addr", "");
    client.Token = "t0ken";
  }
  // Both folders are declared before the process handle, so they are removed only after it has
  // been destroyed.
  base::fs::TempDir bots, state;
  std::unique_ptr<base::proc::Process> proc;
  agent::GuestClient client;
};

// Takes one server through a normal command, a time-out, a wrong token, bad names and the
// shutdown, in that order, since the last step ends the process.
TEST(GuestServe, RunsCommandsInTheAgentsWorkspace) {
  servedGuest g;
  EXPECT_TRUE(g.client.BaseURL.starts_with("http://127.0.0.1:")) << g.client.BaseURL;
  auto h = g.client.Health(bg());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->ok);
  EXPECT_EQ(h->cell_kind, "process");
  EXPECT_EQ(h->bots_dir, g.bots.path());
  EXPECT_TRUE(base::fs::Exists(g.state.Path("hive-state")));

  // The one line checks four things: the working folder, a relative file write, standard error
  // joined to the output, and the exit code. The timeout of 0 means no deadline.
  auto r = g.client.Exec(bg(), "agent-0123456789ab", "workspace", "pwd; echo hi > f; echo oops >&2; exit 3", 0, "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, g.bots.Path("agent-0123456789ab/workspace") + "\noops\n");
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(base::fs::ReadFile(g.bots.Path("agent-0123456789ab/workspace/f")).value_or(""), "hi\n");

  // The background sleep inherits the output as well, so ending the shell alone would leave that
  // output held open; the whole process group has to end after the 200 ms.
  auto slow = g.client.Exec(bg(), "agent-0123456789ab", "workspace", "sleep 30 & sleep 30", 200, "", "");
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_TRUE(slow->TimedOut);
  EXPECT_EQ(slow->ExitCode, -1);

  // A copy, so the right token stays in g.client for the calls that follow.
  agent::GuestClient stranger = g.client;
  stranger.Token = "wrong";
  auto refused = stranger.Health(bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "guest-serve 401: unauthorized");
  // Each name fails for a reason of its own: a step out of the folder, a slash in a name that may
  // not be nested, and no name at all.
  for (const char* bot : {"../x", "a/b", ""}) {
    auto out = g.client.Exec(bg(), bot, "workspace", "true", 0, "", "");
    ASSERT_FALSE(out) << bot;
    EXPECT_EQ(out.error().message(), "guest-serve 400: bad bot or workspace") << bot;
  }
  // A workspace may contain slashes, unlike an agent's name, but it may not climb out of the
  // agent's folder.
  auto escape = g.client.Exec(bg(), "agent-0123456789ab", "../../etc", "true", 0, "", "");
  ASSERT_FALSE(escape);

  ASSERT_TRUE(g.client.Shutdown(bg()));
  // Waiting makes sense only after the shutdown was accepted; the exit code 0 shows that the
  // server left its wait loop in the ordinary way.
  EXPECT_EQ(g.proc->Wait().code, 0);
}

// A reset leaves nothing of the agent's earlier commands running, and only that agent's.
TEST(GuestServe, ResetEndsTheAgentsRunningCommands) {
  servedGuest g;
  // Exec blocks until its command ends, so both commands run on threads of their own while this
  // one sends the reset.
  auto long1 = std::async(std::launch::async, [&] {
    return g.client.Exec(bg(), "agent-aaaaaaaaaaaa", "workspace", "echo started > s; sleep 60", 0, "", "");
  });
  // The second of sleep gives the reset time to arrive while this agent's command is still
  // running.
  auto other = std::async(std::launch::async, [&] {
    return g.client.Exec(bg(), "agent-bbbbbbbbbbbb", "workspace", "sleep 1; echo done", 0, "", "");
  });
  // The command has begun once it wrote its mark.
  for (int i = 0; i < 500 && !base::fs::Exists(g.bots.Path("agent-aaaaaaaaaaaa/workspace/s")); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(g.client.Reset(bg(), "agent-aaaaaaaaaaaa"));
  auto ended = long1.get();
  // A reset command still gets a normal answer, with -1 as its exit code, and not a failed
  // request.
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->ExitCode, -1) << "killed, not run out";
  auto kept = other.get();
  ASSERT_TRUE(kept) << kept.error().message();
  // The full output and the code 0 show that the reset of the first agent did not reach this one.
  EXPECT_EQ(kept->Output, "done\n");
  EXPECT_EQ(kept->ExitCode, 0);
  ASSERT_TRUE(g.client.Shutdown(bg()));
  EXPECT_EQ(g.proc->Wait().code, 0);
}

}  // namespace
}  // namespace client
