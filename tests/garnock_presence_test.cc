// `garnock presence` as a program beside a real controller on mutual TLS and one real
// `garnock serve` node: the line it appends, the line it prints, a controller that is
// gone, and a folder that is missing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using garnocktest::program;

// The result of one run that has already ended. What `out` holds depends on the output mode passed
// in: both streams by default, or standard output alone.
struct outcome {
  std::string out;
  int code;
};

class Presence : public ::testing::Test {
 protected:
  // Leaves a listening controller and an empty log folder `d` for each test. The fixture never
  // writes `tls/ca.pem` itself, although the node and the commands read it, so the controller has
  // to be up before they start.
  void SetUp() override {
    testmodel::QuietThreads();
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), "[]", 0644));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("op"), "OP\n", 0600));
    ASSERT_TRUE(base::fs::MkdirAll(dir.Path("d"), 0700));
    // The port is chosen before the controller starts because the same number goes into both
    // `ctlURL` and the `-listen` argument.
    const int port = standin::FreePort();
    ctlURL = "https://127.0.0.1:" + std::to_string(port);
    ctl = std::make_unique<program>(
        dir.path(), std::vector<std::string>{"controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir",
                                             "tls", "-join-tokens", "operator=OP,node=NODETOKEN", "-listen",
                                             "127.0.0.1:" + std::to_string(port)});
    // A failed assertion here skips the test body, and the message shows what the controller
    // printed.
    ASSERT_TRUE(ctl->await("controller listening")) << ctl->output();
  }

  // Runs one command to its end. The working folder is the fixture's own, which is why relative
  // names such as `d`, `@op` and `tls/ca.pem` work in the arguments.
  outcome garnock(std::vector<std::string> args, base::proc::Output mode = base::proc::Output::kCombined) {
    base::proc::Command cmd{.path = GARNOCK_PATH, .args = std::move(args), .output = mode};
    cmd.dir = dir.path();
    auto r = base::proc::Run(base::Background(), cmd);
    return {r.output, r.status.code};
  }
  std::vector<std::string> operatorFlags() {
    return {"-controller", ctlURL, "-ca", "tls/ca.pem", "-join-token", "@op", "-key", "op.key"};
  }
  outcome presence(std::vector<std::string> more, base::proc::Output mode = base::proc::Output::kCombined) {
    std::vector<std::string> args = {"presence"};
    for (const std::string& f : operatorFlags()) args.push_back(f);
    args.insert(args.end(), more.begin(), more.end());
    return garnock(args, mode);
  }
  // The name comes from the current UTC month at each call, with the month padded to two digits:
  // March 2031 gives `d/presence-2031-03.jsonl`.
  std::string monthFile() {
    const base::Time::Civil c = base::SystemClock().Now().UTC();
    char name[32];
    std::snprintf(name, sizeof name, "presence-%04d-%02d.jsonl", int(c.year), c.month);
    return dir.Path("d/" + std::string(name));
  }

  // Declared before `ctl` so that it is destroyed after it: the controller is killed and reaped
  // while its working folder still exists.
  base::fs::TempDir dir;
  std::string ctlURL;
  std::unique_ptr<program> ctl;
};

TEST_F(Presence, SamplesAVolunteerNodeOfAlice) {
  auto node = std::make_unique<program>(
      dir.path(), std::vector<std::string>{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model",
                                           testmodel::TestModel(), "-controller", ctlURL, "-key", "node.key", "-port",
                                           std::to_string(standin::NodePortWithFreeEngine()), "-ca", "tls/ca.pem",
                                           "-join-token", "@tok", "-model-bench=false"});
  // `field` waits for the line and returns an empty string if it never comes, so the size check
  // below also catches a node that failed to enrol.
  const std::string id = node->field("INFO enrolled role=node", "id");
  ASSERT_EQ(id.size(), 32u) << node->output();
  ASSERT_TRUE(node->await("INFO registered node_id=" + id)) << node->output();
  // The owner is an account the controller holds: a gift makes it.
  std::vector<std::string> credit = {"credits"};
  for (const std::string& f : operatorFlags()) credit.push_back(f);
  for (const char* f : {"-tenant", "alice", "-add", "1"}) credit.push_back(f);
  outcome gift = garnock(credit);
  ASSERT_EQ(gift.code, 0) << gift.out;
  std::vector<std::string> trust = {"trust"};
  for (const std::string& f : operatorFlags()) trust.push_back(f);
  for (const char* f : {"-id", id.c_str(), "-level", "volunteer", "-owner", "alice"}) trust.push_back(f);
  outcome set = garnock(trust);
  ASSERT_EQ(set.code, 0) << set.out;

  outcome logged = presence({"-log", "d"});
  ASSERT_EQ(logged.code, 0) << logged.out;
  auto text = base::fs::ReadFile(monthFile());
  ASSERT_TRUE(text) << logged.out;
  // Exactly one newline means one sample, so the whole file can be parsed as a single JSON
  // document.
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  auto line = nlohmann::json::parse(*text);
  EXPECT_EQ(line["window_s"], 300);
  const auto& vol = line["classes"]["volunteer"];
  EXPECT_EQ(vol["nodes"], 1) << *text;
  EXPECT_EQ(vol["machines"], 1);
  EXPECT_EQ(vol["owners"], 1);
  EXPECT_EQ(vol["owners_24h"], 1);
  EXPECT_EQ(vol["hw_nodes"], 1) << "a CPU-only node is one hardware node";
  struct stat st {};
  ASSERT_EQ(::stat(monthFile().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without -log the one sample is the one line of standard output.
  outcome printed = presence({}, base::proc::Output::kStdout);
  ASSERT_EQ(printed.code, 0);
  // Only standard output was captured, so anything on standard error can't upset this count or the
  // parse below.
  ASSERT_EQ(std::count(printed.out.begin(), printed.out.end(), '\n'), 1) << printed.out;
  EXPECT_EQ(nlohmann::json::parse(printed.out)["classes"]["volunteer"]["nodes"], 1);
}

TEST_F(Presence, AGoneControllerIsAnErrorSampleAndTheSamplerGoesOn) {
  // Returns once the process is reaped, so the sampler's first sample already finds no controller.
  ctl->kill();
  std::vector<std::string> args = {"presence"};
  for (const std::string& f : operatorFlags()) args.push_back(f);
  for (const char* f : {"-log", "d", "-every", "50ms"}) args.push_back(f);
  program sampler(dir.path(), args);
  // Two samples, each with its warning: the sampler carried on after the first.
  ASSERT_TRUE(sampler.awaitCount("WARN presence", 2)) << sampler.output();
  sampler.signal(SIGTERM);
  // `wait` gives -1 for a sampler that ignores the signal for two minutes, which fails here too.
  EXPECT_EQ(sampler.wait(), 0) << "a terminate ends the sampler cleanly";
  auto text = base::fs::ReadFile(monthFile());
  ASSERT_TRUE(text);
  // Trimming removes the final newline, which would otherwise leave an empty last piece that
  // doesn't parse as JSON.
  for (std::string_view l : base::Split(base::TrimSpace(*text), "\n")) {
    auto s = nlohmann::json::parse(l);
    EXPECT_TRUE(s.contains("error")) << l;
    EXPECT_FALSE(s.contains("classes")) << l;
    EXPECT_EQ(s["window_s"], 300);
  }
  // A lower bound, because at one sample every 50ms more can be written before the signal lands.
  EXPECT_GE(std::count(text->begin(), text->end(), '\n'), 2) << *text;
}

TEST_F(Presence, AMissingFolderEndsWithAnError) {
  // The controller is running and the flags are the usual ones, so the folder is the only thing
  // wrong.
  outcome r = presence({"-log", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR presence err="), std::string::npos) << r.out;
  // The command must not create the folder it was given.
  EXPECT_FALSE(base::fs::Exists(dir.Path("nope")));
}

}  // namespace
