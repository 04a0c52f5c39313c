#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/hive/task_rig_test.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/cli/cli_run.h"
#include "client/vm/guest_image.h"
#include "client/vm/guest_rig_test.h"
#include "client/vm/hive.h"
#include "client/vm/hive_vm.h"
#include "client/vm/vm_share.h"
#include "client/vm/vm_testing.h"
#include "testing/standin/authority.h"

namespace client {
namespace vm_share_worker_tests {

using agent::hive_testing::eventually;
using agent::hive_testing::json;
using agent::hive_testing::kAccountKey;
using agent::hive_testing::TaskRig;

// Serves for enrolment only; the host that Start launches gets a context of its own and ends
// through Stop.
const base::Context kCtx = base::Background();

int modeOf(const std::string& path) {
  struct stat st {};
  // The -1 cannot equal a real mode, so a missing file fails the comparison.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// A named pipe that a command reads from until the test writes to it.
struct Fifo {
  Fifo() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  // Lets a reader go when one still waits (a test that failed, a command a stop may or
  // may not have ended).
  void letGo() {
    // Without O_NONBLOCK, opening a pipe for writing waits for a reader. With it the open fails
    // when there is none, so this can be called at any time.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  ~Fifo() { letGo(); }
  void release() {
    // Blocks until a reader has opened the pipe, so unlike letGo() it is certain to reach the
    // command, but it would hang if that never ran.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  // Must stay ahead of path, whose initial value is built from it.
  base::fs::TempDir dir;
  std::string path = dir.Path("hold");
};

// The platform as the worker sees it: one address whose "/v1/" is the model gateway
// stand-in and whose other routes are the dispatcher and store stand-in, served over HTTP
// and over HTTPS. A signed-in data folder whose gateway setting is the HTTP address, an
// installed guest image whose VM is the guest server stand-in, and the probes saying: idle
// for `idleSeconds`, on mains power.
struct Share {
  Share() {
    base::http::Handler hive = t.hive.store.handler(), models = t.gateway.handler();
    // One handler for both servers, so requests are recorded in the same place whichever address
    // they came to.
    base::http::Handler front = [hive, models](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.path().starts_with("/v1/")) return models(w, r);
      hive(w, r);
    };
    plainServer = std::make_unique<base::http::Server>(front);
    // Port 0 lets the system pick a free port, which is known only after Listen; the address is
    // built from it afterwards.
    EXPECT_TRUE(plainServer->Listen("127.0.0.1:0"));
    plainURL = "http://127.0.0.1:" + std::to_string(plainServer->port());
    auto authority = standin::NewAuthority("hive dispatcher");
    EXPECT_TRUE(authority) << authority.error().message();
    // The certificate comes from an authority made for this test, so only a client given its root,
    // as tlsClient is, can connect.
    tlsServer = std::make_unique<base::http::Server>(front, base::http::ServerOptions{.tls = authority->tls});
    EXPECT_TRUE(tlsServer->Listen("127.0.0.1:0"));
    tlsURL = "https://127.0.0.1:" + std::to_string(tlsServer->port());
    tlsClient = std::make_shared<base::http::Client>(base::http::ClientOptions{
        .timeout = base::kSecond * 300, .tls = base::http::TLSClientConfig{.rootsPEM = authority->caPEM}});

    EXPECT_TRUE(base::fs::WriteAtomic(data.Path("api.key"), std::string(kAccountKey) + "\n"));
    store = std::move(*OpenStore(data.path(), plainURL));
    // The gateway is the HTTP address, so a worker made by the reconciler uses plainURL, while
    // worker() below uses tlsURL. Tests rely on the two being different dispatchers.
    EXPECT_TRUE(store->Update([&](Config& c) {
      c.Gateway = plainURL;
      c.Hive = HiveConfig{.VMShareIdle = true};
    }));
    guestrig::writeImage(hiveGuestDir(data.path(), kHiveProcessor), std::string(kGuestVersion));
    mgr = VMManagerFor(data.path());
    // Replaced before any worker exists, so no real VM is launched; `launches` records each start.
    mgr->Launch = standinLauncher(GUEST_STANDIN, data.Path("hive/agents"), launches);

    // Kept before they are replaced, as the destructor has to put them back.
    oldIdle = DetectUserIdle();
    oldPower = DetectPowerState();
    // Refers to this Share, so it must not stay installed after the Share is gone.
    DetectUserIdle() = [this] { return std::pair{base::kSecond * idleSeconds.load(), true}; };
    DetectPowerState() = [] { return PowerState("ac"); };
  }
  // Workers stop first, then the VMs they use. The servers go last, so that a host on its way out
  // still finds its address answering.
  ~Share() {
    for (auto& w : made) w->Stop();  // before the store their inputs read goes
    StopAllMacVMs();
    DetectUserIdle() = oldIdle;
    DetectPowerState() = oldPower;
    (void)tlsServer->Shutdown(base::kSecond);
    (void)plainServer->Shutdown(base::kSecond);
  }

  // A worker on the HTTPS address, configured as the reconciler would but for its client.
  std::shared_ptr<VMShareWorker> worker(std::function<VMShareInputs()> inputs = {}) {
    // The inputs capture the store by plain pointer, which holds only because the destructor stops
    // the workers before the store goes.
    Store* s = store.get();
    std::shared_ptr<VMManager> m = mgr;
    if (!inputs) inputs = [s, m] { return vmShareSettingsInputs(*s, *m); };
    // Kept in `made` so that the destructor stops the worker even when a failed ASSERT leaves the
    // test early.
    return made.emplace_back(
        std::make_shared<VMShareWorker>(VMShareWorkerConfig{.DataDir = data.path(),
                                                            .Dispatcher = tlsURL,
                                                            .APIKey = kAccountKey,
                                                            .CPUs = mgr->CPUs,
                                                            .MemoryMiB = mgr->MemoryMiB,
                                                            .Client = tlsClient,
                                                            .NewModel = tlsModel(),
                                                            .EvalInputs = std::move(inputs),
                                                            .PollEvery = base::kMillisecond * 50}));
  }

  // The hive host's chat model, trusting the stand-in's authority as the worker's client does.
  std::function<std::shared_ptr<agent::Model>(const std::string&, const std::string&)> tlsModel() {
    // Copies the client pointer at the time of the call, so tlsClient must already be set, as it
    // is once the constructor has run.
    return [c = tlsClient](const std::string& base, const std::string& key) {
      auto m = std::make_shared<agent::ChatModel>();
      m->BaseURL = base;
      m->Key = key;
      m->Client = c;
      m->Tries = 1;
      return std::shared_ptr<agent::Model>(m);
    };
  }

  size_t count(std::string_view path) const { return t.hive.requests(path).size(); }
  size_t enrolments() const { return count("/hive/v1/host/enroll"); }
  size_t polls() const { return count("/hive/v1/host/poll"); }
  size_t hellos() const { return count("/hive/v1/host/hello"); }

  // Queues one task sealed to the worker's key, with a store permit and the platform's
  // model address at `dispatcher`.
  void queueTask(const std::string& dispatcher) {
    // Reads the key from the data folder, or creates it there. The worker later loads the same
    // one, so a task may be queued before the worker starts.
    auto key = loadOrCreateShareSealKey(data.path());
    ASSERT_TRUE(key);
    t.hive.key = *key;
    t.key.ModelURL = dispatcher + "/v1";
    agent::HostTask task = t.task();
    task.Permit = "permit-1";
    // A poll is answered with a list, here of one task. The task's canonical text is parsed again
    // so that it goes in as an object and not as a string.
    t.hive.store.dispatcher().QueuePoll(json::array({json::parse(base::json::Canonical(task.ToJSON()))}).dump());
  }

  TaskRig t;
  std::unique_ptr<base::http::Server> plainServer, tlsServer;
  std::string plainURL;
  std::string tlsURL;
  std::shared_ptr<base::http::Client> tlsClient;
  base::fs::TempDir data;
  std::unique_ptr<Store> store;
  std::shared_ptr<VMManager> mgr;
  std::shared_ptr<StandinLaunches> launches = std::make_shared<StandinLaunches>();
  // Atomic because the host's thread reads it through the probe while a test changes it. 400 s is
  // above the default bound of 300 s, so a worker may serve from the start.
  std::atomic<int64_t> idleSeconds{400};
  UserIdleProbe oldIdle;
  PowerProbe oldPower;
  std::vector<std::shared_ptr<VMShareWorker>> made;
};

// Follows the setting through on, still on, off and still off, and checks at each step that only
// the needed requests are made.
TEST(VMShareWorker, ReconcileEnrolsOnceAndTheHostPolls) {
  Share s;
  base::log::CapturedDefaultLog log;
  ASSERT_TRUE(ReconcileVMShareWorker(kCtx, *s.store));
  EXPECT_EQ(s.enrolments(), 1u);
  const std::string hostFile = s.data.Path("hive/share-host.json");
  EXPECT_EQ(modeOf(hostFile), 0600);
  EXPECT_EQ(modeOf(s.data.Path("hive/share-host.seal")), 0600);
  EXPECT_EQ(modeOf(s.data.Path("hive")), 0700);
  const json saved = json::parse(base::fs::ReadFile(hostFile).value_or("{}"));
  EXPECT_EQ(saved["host_id"], "host-1");
  // The reconciler takes its dispatcher from the store's gateway setting, so this is the HTTP
  // address.
  EXPECT_EQ(saved["dispatcher"], s.plainURL);
  EXPECT_EQ(saved["state"], "active");
  EXPECT_FALSE(saved.value("token", "").empty());
  // Holds the file to indented JSON with "host_id" as its first key; the text compared is exactly
  // 15 characters long.
  EXPECT_EQ(base::fs::ReadFile(hostFile).value_or("").substr(0, 15), "{\n  \"host_id\": ");
  EXPECT_EQ(log.count("local VM enrolled as public Hive host"), 1);
  EXPECT_TRUE(log.has("host=host-1")) << (log.lines.empty() ? "" : log.lines.back());
  ASSERT_TRUE(eventually([&] { return s.polls() >= 1; })) << "the host never polled";

  const VMShareStats st = VMShareStatus(s.data.path());
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.HostID, "host-1");

  // On and running: nothing to do.
  const size_t hellos = s.hellos();
  ASSERT_TRUE(ReconcileVMShareWorker(kCtx, *s.store));
  EXPECT_EQ(s.enrolments(), 1u);
  EXPECT_EQ(s.hellos(), hellos);

  // Switch off: the worker stops and its host with it.
  ASSERT_TRUE(s.store->Update([](Config& c) { c.Hive->VMShareIdle = false; }));
  ASSERT_TRUE(ReconcileVMShareWorker(kCtx, *s.store));
  EXPECT_FALSE(VMShareStatus(s.data.path()).Running);
  EXPECT_EQ(VMShareStatus(s.data.path()).HostID, "host-1") << "from share-host.json";
  // The host's thread had ended when the reconciler returned, so a higher number after the next
  // call could only come from a new host.
  const size_t polls = s.polls();
  ASSERT_TRUE(ReconcileVMShareWorker(kCtx, *s.store));
  EXPECT_EQ(s.polls(), polls);
}

// The enrolment belongs to one dispatcher address and the seal key to the computer: a new address
// brings a new host ID and token but keeps the key.
TEST(VMShareWorker, TheSavedEnrolmentIsReusedForItsDispatcherOnly) {
  Share s;
  ASSERT_TRUE(ReconcileVMShareWorker(kCtx, *s.store));
  ASSERT_EQ(s.enrolments(), 1u);
  const std::string key = base::fs::ReadFile(s.data.Path("hive/share-host.seal")).value_or("");
  // Stops the host but leaves the enrolment and key files, which the workers below read.
  StopAllVMShareWorkers();

  // The setting written with a trailing "/" is the same dispatcher.
  VMShareWorker same(VMShareWorkerConfig{.DataDir = s.data.path(), .Dispatcher = " " + s.plainURL + "/ "});
  // This worker has no account key, so if the saved enrolment did not match, the call would end in
  // "not_signed_in" instead of a second request.
  auto reused = same.EnsureEnrolled(kCtx);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(s.enrolments(), 1u);
  EXPECT_EQ(reused->HostID, "host-1");
  EXPECT_EQ(reused->Dispatcher, s.plainURL);
  EXPECT_EQ(same.HostID(), "host-1");

  // Another address enrols again, with the same key.
  s.t.hive.store.dispatcher().SetEnrolment("host-2", "probation", "new here");
  // Its dispatcher is the HTTPS address, which differs from the saved HTTP one, so the saved entry
  // is passed over and then replaced.
  auto other = s.worker();
  auto again = other->EnsureEnrolled(kCtx);
  ASSERT_TRUE(again) << again.error().message();
  auto enrols = s.t.hive.requests("/hive/v1/host/enroll");
  ASSERT_EQ(enrols.size(), 2u);
  // The same public key in both requests shows that the seal key was read back and not made anew.
  EXPECT_EQ(json::parse(enrols[1].body)["public"], json::parse(enrols[0].body)["public"]);
  EXPECT_EQ(json::parse(enrols[1].body)["public"], again->Key.PublicB64());
  EXPECT_EQ(base::fs::ReadFile(s.data.Path("hive/share-host.seal")).value_or(""), key);
  EXPECT_EQ(again->HostID, "host-2");
  const json saved = json::parse(base::fs::ReadFile(s.data.Path("hive/share-host.json")).value_or("{}"));
  EXPECT_EQ(saved["dispatcher"], s.tlsURL);
  EXPECT_EQ(saved["state"], "probation");
  const json facts = json::parse(enrols[1].body)["facts"];
  // The manager's sizes give 2 CPUs and 2048 MiB here, and 2048 times 1048576 is 2147483648.
  EXPECT_EQ(facts["cgroup_cpu_max"], "200000 100000");
  EXPECT_EQ(facts["cgroup_mem_max"], "2147483648");
}

// Goes through the refusals in the order in which they arise: no platform login, an empty
// dispatcher, a blank account key, and last a key that the dispatcher turns down. Only the last
// one costs a request.
TEST(VMShareWorker, EnrolmentFailures) {
  Share s;
  // Signed out: the platform client's refusal, before any request.
  ASSERT_TRUE(s.store->SetKey(""));
  auto out = ReconcileVMShareWorker(kCtx, *s.store);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kNotSignedIn);
  EXPECT_EQ(s.t.hive.store.Requests().size(), 0u);
  EXPECT_FALSE(VMShareStatus(s.data.path()).Running);

  // Trimming takes the spaces and then the slash, so nothing is left of the address.
  VMShareWorker blank(VMShareWorkerConfig{.DataDir = s.data.path(), .Dispatcher = " / ", .APIKey = kAccountKey});
  auto empty = blank.EnsureEnrolled(kCtx);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "vm share: dispatcher URL is empty");

  // A key of nothing but spaces counts as none. The error carries a code, so that callers can tell
  // it apart and show it in either language.
  VMShareWorker noKey(VMShareWorkerConfig{.DataDir = s.data.path(), .Dispatcher = s.plainURL, .APIKey = "  "});
  auto unsigned_ = noKey.EnsureEnrolled(kCtx);
  ASSERT_FALSE(unsigned_);
  auto he = AsHiveError(unsigned_.error());
  ASSERT_TRUE(he);
  EXPECT_EQ(he->Code, "not_signed_in");
  EXPECT_EQ(he->Message, "还没有登录，不能注册空闲共享节点。");
  EXPECT_EQ(he->MessageEn, hiveErrorText("not_signed_in"));

  VMShareWorker refused(VMShareWorkerConfig{.DataDir = s.data.path(), .Dispatcher = s.plainURL, .APIKey = "wrong"});
  auto no = refused.Start(kCtx);
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().message().starts_with("enroll local VM host: ")) << no.error().message();
  // Nothing is saved after a refusal, so the next start enrols again.
  EXPECT_FALSE(base::fs::Exists(s.data.Path("hive/share-host.json")));
  EXPECT_FALSE(refused.Running());
  EXPECT_EQ(s.t.hive.store.Requests().size(), 1u);
}

TEST(VMShareWorker, AHostThatFailsAfterItsStartStopsTheWorker) {
  Share s;
  base::log::CapturedDefaultLog log;
  // A saved enrolment whose token the dispatcher does not know: the hello is refused.
  ASSERT_TRUE(saveShareEnrolment(s.data.path(), {"host-9", "stale-token", s.tlsURL, "active"}));
  auto w = s.worker();
  // Start succeeds although the token is stale, because the saved enrolment is taken without
  // asking the dispatcher. The refusal comes later, on the host's thread.
  ASSERT_TRUE(w->Start(kCtx));
  EXPECT_EQ(s.enrolments(), 0u);
  EXPECT_EQ(w->HostID(), "host-9");
  ASSERT_TRUE(eventually([&] { return !w->Running(); }));
  // Can be checked without waiting, as the worker logs the error before it clears running_.
  EXPECT_EQ(log.count("local VM share worker stopped"), 1);
  // The hello comes before the first poll, so a host that is refused there never asks for work.
  EXPECT_EQ(s.polls(), 0u);
  w->Stop();  // returns at once: the host has ended
}

// A held host stays running and says hello but does not poll. The decision is taken anew each
// time, so it begins to poll without a restart once the computer has been idle long enough.
TEST(VMShareWorker, HoldSkipsPollsUntilTheComputerIsIdle) {
  Share s;
  std::atomic<int> asked{0};
  // Called on the host's thread as well as from hold() here, hence the atomic counter.
  auto w = s.worker([&] {
    asked++;
    return VMShareInputs{
        .ConsentShareIdle = true, .VMReady = true, .Power = "ac", .IdleFor = base::kSecond * s.idleSeconds.load()};
  });
  s.idleSeconds = 10;
  ASSERT_TRUE(w->Start(kCtx));
  EXPECT_TRUE(w->Running());
  // Three evaluations show that the host is going round its loop, so the absence of polls below
  // means that it was held and not that it was slow.
  ASSERT_TRUE(eventually([&] { return asked.load() >= 3; }));
  EXPECT_EQ(s.hellos(), 1u);
  EXPECT_EQ(s.polls(), 0u) << "a held host asks for no work";
  EXPECT_EQ(w->hold(), "user_active");

  s.idleSeconds = 400;
  ASSERT_TRUE(eventually([&] { return s.polls() >= 1; }));
  EXPECT_EQ(w->hold(), "");
  // Ends the host while `asked` still exists, since the evaluator refers to it.
  w->Stop();
  EXPECT_FALSE(w->Running());

  // Without an evaluator the worker holds rather than treating the missing answer as consent.
  VMShareWorker blind(VMShareWorkerConfig{});
  EXPECT_EQ(blind.hold(), "no_evaluator");
}

// Both threads can pass Start's first check and get through EnsureEnrolled. The second check,
// under the lock, then lets one host run, and the other call still reports success.
TEST(VMShareWorker, ConcurrentStartsRunOneHost) {
  Share s;
  auto w = s.worker();
  // Both threads spin on this flag, so that their calls overlap as closely as possible.
  std::atomic<bool> go{false};
  base::Result<void> a, b;
  std::thread one([&] {
    while (!go) std::this_thread::yield();
    a = w->Start(kCtx);
  });
  std::thread two([&] {
    while (!go) std::this_thread::yield();
    b = w->Start(kCtx);
  });
  go = true;
  one.join();
  two.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(w->Running());
  // Waits for two polls, so that a second host would have had time to say hello.
  ASSERT_TRUE(eventually([&] { return s.polls() >= 2; }));
  EXPECT_EQ(s.hellos(), 1u) << "one host runs";
  w->Stop();
  EXPECT_FALSE(w->Running());
  w->Stop();  // a stopped worker stops at once
}

// Two commands run in one VM, one from a shared task and one from a person's agent, and only the
// second may hold the worker back. Each waits on its own pipe, so the test decides when either
// ends.
TEST(VMShareWorker, ASharedTaskRunsInTheManagedVMAndIsNotTheOwnersWork) {
  Share s;
  Fifo task, own;
  // The first model answer runs a command that notes its folder and then blocks on the pipe; the
  // second gives the final text once the command has ended.
  s.t.script(agent::hive_testing::ask({agent::hive_testing::toolCall(
      "c1", "shell", {{"command", "mkdir -p output && pwd > output/where.txt && cat " + task.path}})}));
  s.t.script(agent::hive_testing::say("served"));
  s.t.hive.store.dispatcher().SetBeatAnswer(false, "permit-2");
  // Queued before the start, with the HTTPS address as the model's base, as that is the worker's
  // own dispatcher.
  s.queueTask(s.tlsURL);
  auto w = s.worker();
  const int64_t before = base::SystemClock().Now().UnixSeconds();
  ASSERT_TRUE(w->Start(kCtx));

  // The shared task's command is in the VM: it is not the owner's.
  ASSERT_TRUE(eventually([&] { return s.mgr->Status().ActiveTasks == 1; })) << "the task's command never ran";
  // The worker's count rises before the command enters the VM, so it is already 1 when the VM
  // reports the task.
  EXPECT_EQ(w->sharedCommands(), 1);
  EXPECT_EQ(s.mgr->Status().State, "running");
  // One active command minus one shared leaves 0 for the owner, so the decision still allows work.
  const VMShareDecision serving = w->decide();
  EXPECT_TRUE(serving.Allowed) << serving.Reason;

  // A person's agent command beside it is.
  std::thread person([&] {
    // A cell made directly, without the worker's wrapper, so only the VM counts its command: 2 - 1
    // leaves 1 for the owner.
    managedVMCell cell(s.mgr, "agent-0123456789ab");
    auto r = cell.Exec(kCtx, {.Command = "cat " + own.path, .Timeout = base::kSecond * 120});
    EXPECT_TRUE(r) << r.error().message();
  });
  ASSERT_TRUE(eventually([&] { return s.mgr->Status().ActiveTasks == 2; }));
  EXPECT_EQ(w->decide().Reason, "owner_busy");
  EXPECT_EQ(w->hold(), "owner_busy");
  // The person's command ends first, so the shared one is still running while the owner counts as
  // busy.
  own.release();
  person.join();
  task.release();

  ASSERT_TRUE(eventually([&] { return !s.t.sent("result").empty(); })) << "no report";
  const int64_t after = base::SystemClock().Now().UnixSeconds();
  auto results = s.t.sent("result");
  ASSERT_EQ(results.size(), 1u);
  const agent::TaskResult r = s.t.result(s.t.body(results[0]));
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Text, "served");
  ASSERT_EQ(r.Files.size(), 1u);
  // The command's pwd proves that it ran in the task's own folder below the worker's hive/agents.
  EXPECT_EQ(r.Files[0].Data, s.data.Path("hive/agents/") + agent::hive_testing::kTaskID + "/workspace\n");
  // The shared task and the person's command used the same VM, so it was launched once.
  EXPECT_EQ(s.launches->count(), 1);

  const json stats = json::parse(base::fs::ReadFile(s.data.Path("hive/share-stats.json")).value_or("{}"));
  EXPECT_EQ(stats["tasks_served"], 1);
  // The two clock readings around the run bound the saved time. It is in whole seconds, so
  // equality has to be allowed.
  EXPECT_GE(stats["last_task_at"].get<int64_t>(), before);
  EXPECT_LE(stats["last_task_at"].get<int64_t>(), after);
  EXPECT_EQ(modeOf(s.data.Path("hive/share-stats.json")), 0600);
  const VMShareStats st = VMShareStatus(s.data.path());
  EXPECT_EQ(st.TasksServed, 1);
  EXPECT_EQ(st.HostID, "host-1");
  EXPECT_EQ(w->sharedCommands(), 0);
  w->Stop();
}

// StopAllMacVMs has to stop the share worker too, and before the VM, or the host could go on
// taking tasks for a VM that is going away.
TEST(VMShareWorker, ShutdownStopsTheWorkerAfterItsTaskAndThenTheVM) {
  Share s;
  Fifo task;
  s.t.script(
      agent::hive_testing::ask({agent::hive_testing::toolCall("c1", "shell", {{"command", "cat " + task.path}})}));
  // Here the model's base is the HTTP address, because the reconciler uses the store's gateway as
  // its dispatcher.
  s.queueTask(s.plainURL);
  ASSERT_TRUE(ReconcileVMShareWorker(kCtx, *s.store));
  ASSERT_TRUE(eventually([&] { return s.mgr->Status().ActiveTasks == 1; })) << "the task's command never ran";
  const VMShareStats serving = VMShareStatus(s.data.path());
  EXPECT_TRUE(serving.Running);
  // Already 1 while the command runs, because a task is counted when its cell is made and not when
  // it is done.
  EXPECT_EQ(serving.TasksServed, 1);

  std::atomic<bool> stopped{false};
  // The shutdown blocks until everything has ended, so it needs a thread of its own while the test
  // lets the command go.
  std::thread shutdown([&] {
    StopAllMacVMs();
    stopped = true;
  });
  // The worker stops first and its task with it, letting go of the VM; the guest stand-in
  // may then wait for the command it still runs, which a real VM's power-off would end.
  EXPECT_TRUE(eventually([&] { return s.mgr->Status().ActiveTasks == 0; })) << "the task still uses the VM";
  EXPECT_TRUE(eventually([&] {
    // Repeated on each round because letGo() does nothing at a moment when no reader has the pipe
    // open.
    task.letGo();
    return stopped.load();
  }));
  shutdown.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(VMShareStatus(s.data.path()).Running);
  ASSERT_EQ(s.launches->count(), 1);
  // The VM was closed, and the next line checks that this happened exactly once, although both the
  // worker and the manager were shut down.
  EXPECT_TRUE(s.launches->last()->isClosed());
  EXPECT_EQ(s.launches->last()->closes.load(), 1);
}

}  // namespace vm_share_worker_tests
}  // namespace client
