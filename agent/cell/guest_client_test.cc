#include "agent/cell/guest_client.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cell/vm_cell.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "testing/standin/child.h"

namespace agent::guest_client_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

const base::Context kCtx = base::Background();
const std::string kToken = "guest-secret";

// The guest server stand-in on 127.0.0.1 with its agents' folders in a temp folder.
class Guest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may rely on guest and
  // client being set.
  void SetUp() override {
    auto c = standin::Start(GUEST_STANDIN, {"-bots-dir", bots.path(), "-token", kToken});
    ASSERT_TRUE(c) << c.error().message();
    guest = std::move(*c);
    client = std::make_shared<GuestClient>(GuestClient{.BaseURL = guest.url, .Token = kToken});
  }

  // Every /v1/ request the guest received, in order.
  json requests() {
    // The query goes to a path outside /v1/, so it does not add to the list it returns, and tests
    // can check exact request counts.
    auto resp = base::http::DefaultClient().Get(kCtx, guest.url + "/standin/requests");
    EXPECT_TRUE(resp);
    return json::parse(*resp->ReadAll())["requests"];
  }
  void fault(const std::string& path, int status, const std::string& body) {
    auto resp = base::http::DefaultClient().Post(kCtx, guest.url + "/standin/fault", "application/json",
                                                 json{{"path", path}, {"status", status}, {"body", body}}.dump());
    // A failed assertion leaves only this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status(), 200);
  }

  base::fs::TempDir bots;
  standin::Child guest;
  std::shared_ptr<GuestClient> client;
};

// The cases go through VMCell to cover its conversion to whole milliseconds, which cuts towards
// zero: 1,900 µs becomes 1 and -1,500 µs becomes -1, while 500 µs becomes 0 and so drops out of
// the body.
TEST_F(Guest, ExecBodyLeavesOutWhatIsEmpty) {
  struct Case {
    const char* name;
    std::string bot, workspace, command;
    base::Duration timeout;
    std::string model, modelToken;
    std::string body;
  } cases[] = {
      {"1.9 ms", "a1", "workspace", "true", base::Duration::Microseconds(1900), "", "",
       R"({"bot":"a1","workspace":"workspace","command":"true","timeout_ms":1})"},
      {"no time-out", "a1", "workspace", "true", base::Duration(), "", "",
       R"({"bot":"a1","workspace":"workspace","command":"true"})"},
      {"0.5 ms", "a1", "workspace", "true", base::Duration::Microseconds(500), "", "",
       R"({"bot":"a1","workspace":"workspace","command":"true"})"},
      {"-1.5 ms", "a1", "workspace", "true", base::Duration::Microseconds(-1500), "", "",
       R"({"bot":"a1","workspace":"workspace","command":"true","timeout_ms":-1})"},
      {"no workspace", "a1", "", "true", base::kSecond * 90, "", "", R"({"bot":"a1","command":"true","timeout_ms":90000})"},
      {"empty bot and command", "", "", "", base::Duration(), "", "", R"({"bot":"","command":""})"},
      {"model endpoint", "a1", "w", "true", base::Duration(), "http://10.0.2.2:9/v1", "mt",
       R"({"bot":"a1","workspace":"w","command":"true","model_url":"http://10.0.2.2:9/v1","model_token":"mt"})"},
  };
  // Whether a command succeeds does not matter here, only what the guest recorded. Requests are
  // matched to cases by position, so each case must send exactly one.
  for (const auto& c : cases) {
    VMCell cell(client, c.bot, c.workspace);
    cell.ModelURL = c.model;
    cell.ModelToken = c.modelToken;
    (void)cell.Exec(kCtx, ExecRequest{.Command = c.command, .Timeout = c.timeout});
  }
  json got = requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i]["method"], "POST");
    EXPECT_EQ(got[i]["path"], "/v1/exec");
    // The recorded body is compared as text, so the order of the members and the lack of blanks
    // count too.
    EXPECT_EQ(got[i]["body"], cases[i].body);
    EXPECT_EQ(got[i]["content_type"], "application/json");
    EXPECT_EQ(got[i]["authorization"], "Bearer " + kToken);
  }
}

TEST_F(Guest, VMCellRunsInTheBotsWorkspaceAndResetsIt) {
  VMCell cell(client, "agent-7", "workspace");
  auto r = cell.Exec(kCtx, ExecRequest{.Command = "pwd; echo out; echo err >&2; touch made; exit 4"});
  ASSERT_TRUE(r) << r.error().message();
  // Both output streams arrive as one text, in the order in which the shell wrote them, and pwd
  // shows the folder on the host.
  EXPECT_EQ(r->Output, bots.Path("agent-7/workspace") + "\nout\nerr\n");
  EXPECT_EQ(r->ExitCode, 4);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_TRUE(base::fs::Exists(bots.Path("agent-7/workspace/made")));

  r = cell.Exec(kCtx, ExecRequest{.Command = "sleep 30", .Timeout = base::kMillisecond * 300});
  // A command that runs out of time is still a result, not an error: TimedOut is set and the exit
  // code is -1.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, -1);

  ASSERT_TRUE(cell.Reset(kCtx));
  // is_empty throws for a missing path, so this also requires that the agent's own folder outlives
  // the reset.
  EXPECT_TRUE(std::filesystem::is_empty(bots.Path("agent-7")));
  json got = requests();
  EXPECT_EQ(got.back()["body"], R"({"bot":"agent-7"})");
  EXPECT_FALSE(cell.Network());
}

TEST_F(Guest, HealthReadsItsFourKeysAndSendsNoBodyType) {
  auto h = client->Health(kCtx);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->ok);
  EXPECT_FALSE(h->arch.empty());
  EXPECT_EQ(h->cell_kind, "process");
  EXPECT_EQ(h->bots_dir, bots.path());
  json got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "GET");
  EXPECT_EQ(got[0]["path"], "/v1/health");
  EXPECT_EQ(got[0]["content_type"], "") << "no body, no type";
  EXPECT_EQ(got[0]["authorization"], "Bearer " + kToken);
}

// Each case sets a fault and then calls the operation behind that path. The 10,000-byte body shows
// the cut at 4,096 bytes, and the 204 shows that other 2xx statuses fail as well.
TEST_F(Guest, AnswersOtherThan200AreErrors) {
  const std::string big(10'000, 'x');
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"JSON error", "/v1/exec", 500, R"({"error":"disk full","code":7})", "guest-serve 500: disk full"},
      {"plain body", "/v1/exec", 502, "bad gateway\n", "guest-serve 502: bad gateway"},
      {"long body", "/v1/exec", 500, big, "guest-serve 500: " + big.substr(0, 4096)},
      {"empty error member", "/v1/health", 503, R"({"error":""})", R"(guest-serve 503: {"error":""})"},
      {"error not text", "/v1/shutdown", 500, R"( {"error":3} )", R"(guest-serve 500: {"error":3})"},
      {"204 to a reset", "/v1/reset", 204, "", "guest-serve 204: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.path, c.status, c.body);
    // The operations return different result types; only success or the error is carried over, so
    // that one check serves them all.
    base::Result<void> r;
    if (c.path == "/v1/exec") {
      auto e = client->Exec(kCtx, "a1", "", "true", 0, "", "");
      r = e ? base::Result<void>() : base::Result<void>(e.error());
    } else if (c.path == "/v1/health") {
      auto h = client->Health(kCtx);
      r = h ? base::Result<void>() : base::Result<void>(h.error());
    } else if (c.path == "/v1/reset") {
      r = client->Reset(kCtx, "a1");
    } else {
      r = client->Shutdown(kCtx);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }

  fault("/v1/exec", 200, "not json");
  auto e = client->Exec(kCtx, "a1", "", "true", 0, "", "");
  ASSERT_FALSE(e) << "an answer that does not decode";
  EXPECT_THAT(e.error().message(), ::testing::Not(StartsWith("guest-serve")));
}

TEST_F(Guest, WrongTokenIsRefused) {
  GuestClient wrong{.BaseURL = guest.url, .Token = "not-it"};
  auto h = wrong.Health(kCtx);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "guest-serve 401: unauthorized");
  GuestClient none{.BaseURL = guest.url};
  EXPECT_FALSE(none.Reset(kCtx, "a1"));
  // Refused requests are recorded as well, which lets the headers of both attempts be compared.
  json got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["authorization"], "Bearer not-it");
  EXPECT_EQ(got[1]["authorization"], "") << "no token, no header";
}

TEST_F(Guest, CancelledCallIsATransportErrorNotAResult) {
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread canceller([&, cancel = cancel] {
    // Waits until the guest has recorded the exec, so that the cancel meets a running command and
    // not an unsent request. After 12,000 sleeps of 10 ms, two minutes or more, it cancels anyway,
    // so the test cannot hang here.
    for (int i = 0; i < 12'000 && requests().empty(); ++i) usleep(10'000);
    cancel();
  });
  // The loop also ends once the fixture removes the folder: a shell that had not looked for
  // "release" again by then would otherwise wait forever, orphaned.
  auto r = client->Exec(ctx, "a1", "", "while [ ! -e release ] && [ -d '" + bots.path() + "' ]; do sleep 0.05; done",
                        0, "", "");
  // The join comes before the assertions, because one that fails returns at once, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(base::fs::MkdirAll(bots.Path("a1")));
  // Lets the shell's loop end in case the command is still running after the cancel.
  ASSERT_TRUE(base::fs::WriteAtomic(bots.Path("a1/release"), ""));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::Not(StartsWith("guest-serve")));
  EXPECT_TRUE(r.error().is(base::ErrCanceled)) << r.error().message();
}

TEST_F(Guest, EachCallWithoutAClientConnectsAnew) {
  ASSERT_TRUE(client->Health(kCtx));
  ASSERT_TRUE(client->Health(kCtx));
  // Declared before the client that points to it, so it is still alive for both calls.
  base::http::Client pooled;
  GuestClient shared{.BaseURL = guest.url, .Token = kToken, .HTTP = &pooled};
  ASSERT_TRUE(shared.Health(kCtx));
  ASSERT_TRUE(shared.Health(kCtx));
  json got = requests();
  ASSERT_EQ(got.size(), 4u);
  // "remote" is compared between requests to tell connections apart: equal values mean that the
  // connection was used again.
  EXPECT_NE(got[0]["remote"], got[1]["remote"]) << "a fresh connection for every call";
  EXPECT_EQ(got[2]["remote"], got[3]["remote"]) << "the caller's client keeps its connection";
}

TEST_F(Guest, ShutdownIsAnsweredBeforeTheGuestEnds) {
  ASSERT_TRUE(client->Shutdown(kCtx));
  // Waiting for the process to end first makes sure that the next call finds no server, rather
  // than one that is still closing down.
  base::proc::ExitStatus st = guest.process->Wait();
  EXPECT_EQ(st.code, 0);
  auto h = client->Health(kCtx);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(), ::testing::Not(StartsWith("guest-serve")));
}

TEST(VMCell, WithoutAClientEveryCallFails) {
  VMCell cell;
  auto r = cell.Exec(base::Background(), ExecRequest{.Command = "true"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vm cell has no guest client");
  auto reset = cell.Reset(base::Background());
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().is(ErrNoGuestClient));
}

}  // namespace
}  // namespace agent::guest_client_test
