// `tembramesh-core` and its updates as programs: the desktop line protocol with the test
// as the desktop program, the drain of real model requests, the start-up health of a
// versioned install, and two processes on one update state record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "base/strings.h"
#include "tests/core_support.h"

namespace {

using coretest::Core;
using nlohmann::json;

// Plays the desktop program for a real core: commands go in on its standard input, replies are
// read from its standard output, and the page's routes are called over HTTP beside them. Desktop
// starts such a core and Page makes the calls, while Streams keeps model requests open on threads
// until a release file appears, which lets a test hold a drain in its busy state. Install lays out
// a versioned installation for the start-up and rollback tests, which watch the exit code, log,
// links and state record. The last test leaves the core out and runs two probe processes against
// one record.
struct Reply {
  int status = 0;
  std::string body;
  json obj() const { return json::parse(body, nullptr, false); }
};

struct Page {
  std::string base;  // "http://127.0.0.1:<port>"
  std::string cookie;

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    base::http::Client client;
    base::http::ClientRequest req{.method = method, .url = base + path};
    req.header.Set("Cookie", cookie);
    req.header.Set("X-Tamsel", "1");
    req.body = body;
    auto resp = client.Do(base::Background(), req);
    if (!resp) return {};
    return {resp->status(), resp->ReadAll(1 << 24).value_or("")};
  }
  Reply post(const std::string& path, const json& body = json::object()) const { return call("POST", path, body.dump()); }
  json health() const { return call("GET", "/healthz").obj(); }
};

void sendLine(Core& core, const std::string& line) {
  const std::string text = line + "\n";
  // One write has to take the whole line with its line end; a partial write fails the check.
  ASSERT_EQ(::write(core.proc->inputFd(), text.data(), text.size()), ssize_t(text.size()));
}

// A desktop-mode core on a free port, started and healthy.
struct Desktop {
  // Order matters: data is derived from home, and core, declared later, is destroyed before the
  // temporary folder is.
  base::fs::TempDir home;
  int port = standin::FreePort();
  std::string data = home.Path("d");
  std::unique_ptr<Core> core;
  Page page;

  explicit Desktop(const std::function<void(const std::string& data)>& prepare = nullptr) {
    // Runs before the core starts, so the core finds the prepared files at start-up. The data
    // folder does not exist yet, and the callback has to create it.
    if (prepare) prepare(data);
    core = std::make_unique<Core>(home, std::vector<std::string>{"-desktop", "-data", data, "-listen", listen()}, 0,
                                  std::vector<std::string>{"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off"});
    EXPECT_TRUE(core->proc);
    EXPECT_EQ(core->Line(), "page http://" + listen() + "/");
    EXPECT_EQ(core->Line(), "auto-update on");
    EXPECT_EQ(core->Line(), "health-ok");
    page.base = "http://" + listen();
    base::http::Client client;
    auto root = client.Get(base::Background(), page.base + "/");
    std::string set = root ? root->header().Get("Set-Cookie") : "";
    page.cookie = set.substr(0, set.find(';'));
  }
  std::string listen() const { return "127.0.0.1:" + std::to_string(port); }
  std::string line() { return core->Line(); }
  void send(const std::string& l) { sendLine(*core, l); }
  // A notification is a line of its own, so every line the core sent before it has been read.
  void marker(const std::string& title) {
    EXPECT_EQ(page.post("/api/notify", {{"title", title}, {"body", "b"}}).status, 200);
    // The next line must be exactly this notification. A line the core sent earlier would be read
    // in its place and fail the check, which is how tests show that nothing else was printed.
    EXPECT_EQ(line(), "notify {\"title\":\"" + title + "\",\"body\":\"b\"}");
  }
};

TEST(CoreUpdate, DrainWithoutWorkIsReadyAtOnceAndTheInputsEndStopsTheCore) {
  Desktop d;
  d.send("update-drain");
  EXPECT_EQ(d.line(), "drain-ready") << "no drain-busy first";
  json h = d.page.health();
  EXPECT_EQ(h["draining"], true);
  EXPECT_EQ(h["active"], 0);
  d.core->proc->CloseInput();
  EXPECT_EQ(d.core->proc->Wait().code, 0);
}

TEST(CoreUpdate, ChecksAndInstallsGoToTheDesktopProgram) {
  Desktop d;
  Reply check;
  // The post is answered only after update-done, so it needs its own thread while this one reads
  // the command and replies. The join comes before the checks because the thread fills in the
  // reply.
  std::thread asking([&] { check = d.page.post("/api/update/check"); });
  // The number ties a reply to its request: update-done repeats it, and the next command carries
  // 2.
  EXPECT_EQ(d.line(), "update check 1");
  d.send(R"(update-done 1 {"available":"0.2.0"})");
  asking.join();
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.obj(), (json{{"available", "0.2.0"}}));
  EXPECT_EQ(d.page.call("GET", "/api/state").obj()["update"], (json{{"available", "0.2.0"}}));

  Reply apply;
  std::thread installing([&] { apply = d.page.post("/api/update/apply"); });
  EXPECT_EQ(d.line(), "update install 2");
  // Answering an install with nothing but the available version means that nothing was installed,
  // and the page gets a 502.
  d.send(R"(update-done 2 {"available":"0.2.0"})");
  installing.join();
  EXPECT_EQ(apply.status, 502);
  EXPECT_EQ(apply.obj()["error"]["message"], "the app did not install the update") << apply.body;

  EXPECT_EQ(d.page.post("/api/update/migrate").status, 404);

  d.send("update-view {}");
  d.send(R"(update-staged {"version":"1.2.0","notes":""})");
  // The two lines before this have no reply of their own. Lines are handled in order, so once
  // drain-ready arrives the staged version has been taken in and the state can be checked.
  d.send("update-drain");
  EXPECT_EQ(d.line(), "drain-ready");
  EXPECT_EQ(d.page.call("GET", "/api/state").obj()["update"], (json{{"available", "1.2.0"}, {"staged", "1.2.0"}}));
}

TEST(CoreUpdate, AFarTooLongLineEndsTheReadingNotTheCore) {
  Desktop d;
  std::thread writer([&] {
    // Two mebibytes are far more than a pipe normally holds, so this write completes only because
    // the core keeps taking the bytes.
    d.send(std::string(2 << 20, 'x'));
    d.send("update-drain");
  });
  writer.join();
  d.marker("after");
  EXPECT_EQ(d.page.health()["draining"], false) << "the drain after the long line was not acted on";
  // Even after the overlong line, the end of the input still stops the core.
  d.core->proc->CloseInput();
  EXPECT_EQ(d.core->proc->Wait().code, 0);
}

// Streamed model requests, each held by the llama.cpp server stand-in until it is released.
struct Streams {
  std::vector<std::thread> threads;
  std::vector<Reply> replies;
  void start(const Page& page, int n) {
    // Sized before the first thread starts, so the elements stay in place while each thread writes
    // to its own.
    replies.resize(size_t(n));
    for (int i = 0; i < n; i++) {
      // The page is captured by reference and must outlive the join; the index is copied because
      // the loop goes on changing it.
      threads.emplace_back([&page, this, i] {
        replies[size_t(i)] = page.post("/v1/chat/completions",
                                       {{"model", "slow"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
      });
    }
  }
  // Must run before the object goes away, since destroying a thread that was not joined ends the
  // program. The replies are read only once no thread can write them.
  void join() {
    for (std::thread& t : threads) t.join();
    threads.clear();
    for (const Reply& r : replies) EXPECT_EQ(r.status, 200) << r.body;
  }
};

// The engine's streams end only while the data folder holds "release".
void slowEngine(const std::string& data) {
  ASSERT_TRUE(base::fs::MkdirAll(data + "/llama/cpu"));
  ASSERT_EQ(::symlink(LLAMA_SERVER_STANDIN, (data + "/llama/cpu/llama-server").c_str()), 0);
  ASSERT_TRUE(base::fs::MkdirAll(data + "/models"));
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/models/slow.gguf", "GGUF", 0644));
  const nlohmann::json behaviour = {{"chunks", 3}, {"release_file", data + "/release"}};
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/models/slow.gguf.standin.json", behaviour.dump(), 0644));
}
void releaseStreams(const std::string& data, bool go) {
  if (go) {
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/release", "", 0644));
  } else {
    ASSERT_TRUE(base::fs::Remove(data + "/release"));
  }
}

void waitActive(const Page& page, int n) {
  while (page.health()["active"] != n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(CoreUpdate, DrainWaitsForTheModelRequestsInFlight) {
  Desktop d(slowEngine);
  // The first request loads the engine; the drain is about requests that stream.
  releaseStreams(d.data, true);
  Streams warm;
  warm.start(d.page, 1);
  warm.join();
  releaseStreams(d.data, false);

  Streams s;
  s.start(d.page, 3);
  // The drain must not start before all three requests are admitted: a late one would be refused,
  // and the busy count would be lower than 3.
  waitActive(d.page, 3);
  d.send("update-drain");
  EXPECT_EQ(d.line(), "drain-busy 3");
  // A new request is turned away during the drain, while the three admitted earlier still finish
  // with 200.
  Reply refused = d.page.post("/v1/chat/completions", {{"model", "slow"}, {"messages", json::array()}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":{\"message\":\"客户端正在为更新做准备，请稍等一会儿再试\"}}\n");
  releaseStreams(d.data, true);
  s.join();
  EXPECT_EQ(d.line(), "drain-ready");
  // Shows that drain-ready was printed once and not once for each finished stream.
  d.marker("once");
  releaseStreams(d.data, false);

  // Cancelled while busy: work is admitted again, and the old requests end without a
  // drain-ready.
  d.send("update-drain-cancel");
  while (d.page.health()["draining"] != false) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The cancel prints no reply, so the health answer is polled first; requests sent while the
  // drain was still on would get 503.
  Streams old;
  old.start(d.page, 2);
  waitActive(d.page, 2);
  d.send("update-drain");
  EXPECT_EQ(d.line(), "drain-busy 2");
  d.send("update-drain-cancel");
  while (d.page.health()["draining"] != false) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  releaseStreams(d.data, true);
  // Proves that work is admitted again. The release file is already there, so this stream ends by
  // itself.
  Streams fresh;
  fresh.start(d.page, 1);
  fresh.join();
  old.join();
  // Both old streams have ended by now, and a drain-ready from the cancelled drain would be read
  // here instead of the notification.
  d.marker("none");
}

// A versioned install whose "current" runs the build under test as version 0.1.0's files.
struct Install {
  base::fs::TempDir home;
  std::string base = home.Path("base"), data = home.Path("D");
  std::string version;

  Install() {
    auto v = base::proc::Run(base::Background(), {.path = CORE_PATH, .args = {"-version"}});
    // Takes what follows the first space of the version output, without its line end.
    version = std::string(base::TrimSpace(v.output.substr(v.output.find(' ') + 1)));
    // Both folders receive the same program and differ only in name, so the previous version can
    // be run too.
    for (const std::string& dir : {std::string("0.0.9"), version}) {
      const std::string folder = base + "/releases/" + dir;
      EXPECT_TRUE(base::fs::MkdirAll(folder));
      EXPECT_TRUE(base::fs::WriteAtomic(folder + "/tembramesh-core", *base::fs::ReadFile(CORE_PATH), 0755));
    }
    // The link targets are relative to the base folder, which is why the rollback test reads back
    // "releases/0.0.9" and not a full path.
    EXPECT_EQ(::symlink(("releases/" + version).c_str(), (base + "/current").c_str()), 0);
    EXPECT_EQ(::symlink("releases/0.0.9", (base + "/prev").c_str()), 0);
    EXPECT_TRUE(base::fs::MkdirAll(data));
  }
  std::string state() const { return data + "/update-state.json"; }
  // Writes the record as if the version had already been started this many times without being
  // confirmed.
  void pending(int attempts) {
    json rec = {{"pending_version", version}, {"previous_version", "0.0.9"}, {"attempts", attempts}};
    EXPECT_TRUE(base::fs::WriteAtomic(state(), rec.dump()));
  }
  // The file must exist, because the result of the read is used unchecked.
  json record() const { return json::parse(*base::fs::ReadFile(state())); }
  std::string log() const { return base::fs::ReadFile(data + "/client.log").value_or(""); }
  base::proc::Command command(int port) const {
    base::proc::Command cmd{.path = base + "/current/tembramesh-core",
                            .args = {"-data", data, "-no-browser", "-listen", "127.0.0.1:" + std::to_string(port)}};
    cmd.extraEnv = coretest::isolatedEnv(home);
    cmd.extraEnv.insert(cmd.extraEnv.end(), {"TEMBRA_NO_HEARTBEAT=1", "TEMBRA_TELEMETRY=off"});
    cmd.output = base::proc::Output::kCombined;
    return cmd;
  }
  void waitHealthy(int port) const {
    base::http::Client client;
    // Tries again after a refused connection as well as after any other status, since the core may
    // not be listening yet.
    for (;;) {
      auto r = client.Get(base::Background(), "http://127.0.0.1:" + std::to_string(port) + "/healthz");
      if (r && r->status() == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST(CoreUpdate, TheThirdUnconfirmedStartRollsBack) {
  Install in;
  // Two attempts are on record, so this start is the third and rolls back instead of serving; the
  // run ends by itself.
  in.pending(2);
  auto r = base::proc::Run(base::Background(), in.command(standin::FreePort()));
  EXPECT_EQ(r.status.code, 75) << r.output;
  const std::string log = in.log();
  EXPECT_NE(log.find("update: rolled back after repeated startup failures"), std::string::npos) << log;
  EXPECT_NE(log.find("bad=" + in.version), std::string::npos) << log;
  EXPECT_NE(log.find("prev=releases/0.0.9"), std::string::npos) << log;
  // readlink adds no terminator. The zeroed buffer, one byte longer than the length passed,
  // supplies it.
  char target[256] = {};
  ASSERT_GT(::readlink((in.base + "/current").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "releases/0.0.9");
  // Compares the whole record: the pending version, the previous one and the attempts are gone,
  // and only the bad version remains.
  EXPECT_EQ(in.record(), (json{{"bad_versions", {in.version}}}));
}

TEST(CoreUpdate, AHealthyStartIsCountedThenConfirmed) {
  Install in;
  in.pending(0);
  const int port = standin::FreePort();
  auto p = base::proc::Start(in.command(port));
  ASSERT_TRUE(p);
  in.waitHealthy(port);
  // Confirmed once the page has answered.
  while (in.record().contains("pending_version")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Confirming clears the attempt count along with the versions and marks nothing as bad.
  EXPECT_EQ(in.record(), json::object());
}

TEST(CoreUpdate, AnUnreadableRecordIsLoggedAndTheClientStarts) {
  Install in;
  // A lone brace is not valid JSON, yet the failed check must not keep the client from serving.
  ASSERT_TRUE(base::fs::WriteAtomic(in.state(), "{"));
  const int port = standin::FreePort();
  auto p = base::proc::Start(in.command(port));
  ASSERT_TRUE(p);
  in.waitHealthy(port);
  EXPECT_NE(in.log().find("update: startup rollback check failed"), std::string::npos) << in.log();
}

TEST(CoreUpdate, TwoWritersLoseNoBadVersion) {
  base::fs::TempDir tmp;
  const std::string path = tmp.Path("cores/update-state.json"), stop = tmp.Path("stop");
  auto confirmer = base::proc::Start({.path = UPDATE_STATE_PROBE, .args = {"confirm", path, stop}});
  ASSERT_TRUE(confirmer);
  auto r = base::proc::Run(base::Background(), {.path = UPDATE_STATE_PROBE, .args = {"rollback", path, "200"}});
  // Written only after the rollback process has finished, so the confirmer is not told to stop
  // while rollbacks are still being recorded.
  ASSERT_TRUE(base::fs::WriteAtomic(stop, ""));
  EXPECT_TRUE((*confirmer)->Wait().Success());
  ASSERT_TRUE(r.ok()) << r.output;
  const json rec = json::parse(*base::fs::ReadFile(path));
  const json bad = rec.value("bad_versions", json::array());
  int rolledBack = 0;
  for (std::string_view v : base::Split(base::TrimSpace(r.output), "\n")) {
    // Empty output would otherwise be counted as a version.
    if (v.empty()) continue;
    rolledBack++;
    EXPECT_NE(std::find(bad.begin(), bad.end(), std::string(v)), bad.end()) << v << " rolled back but is not a bad version";
  }
  EXPECT_GE(rolledBack, 100) << "every odd version rolls back";
  // Each printed version was found in the record, so equal counts also rule out entries that
  // nobody rolled back, as long as no version is printed twice.
  EXPECT_EQ(int(bad.size()), rolledBack);
}

}  // namespace
