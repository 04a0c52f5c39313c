#include "client/vm/hive_vm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "client/agents/hive_rig_test.h"
#include "client/vm/guest_image.h"
#include "client/vm/guest_rig_test.h"
#include "client/vm/vm_testing.h"

namespace client {
namespace {

using guestrig::bg;

using nlohmann::json;

// A clock of its own for each test, never destroyed: a cancelled idle timer's task may
// still be leaving its wait when the test ends.
base::FakeClock& newClock() {
  static std::mutex mu;
  // Each clock sits behind its own pointer, so growing the list never moves one that a manager
  // still uses.
  static auto* clocks = new std::vector<std::unique_ptr<base::FakeClock>>();
  std::lock_guard lock(mu);
  return *clocks->emplace_back(std::make_unique<base::FakeClock>());
}

// A manager of a fresh data folder with an installed image, on a fake clock, whose VMs are
// the guest server stand-in started straight.
struct Rig {
  Rig() {
    guestrig::writeImage(hiveGuestDir(data.path(), "amd64"), "2026.11.29");
    mgr = std::make_shared<VMManager>(data.path());
    mgr->Clock = &clock;
    mgr->Launch = standinLauncher(GUEST_STANDIN, data.path() + "/hive/agents", launches);
  }
  // Closes the VM before the members go; they are destroyed in reverse order, so the data folder
  // outlives the manager.
  ~Rig() { (void)mgr->Stop(); }

  // A new cell per command shows that the VM is kept by the manager, not by the cell.
  base::Result<agent::ExecResult> exec(const std::string& command, const std::string& bot = "agent-0123456789ab") {
    managedVMCell cell(mgr, bot);
    return cell.Exec(bg(), {.Command = command, .Timeout = base::kSecond * 60});
  }
  // The Authorization headers the stand-in saw, in order.
  std::vector<std::string> auths(const std::shared_ptr<StandinVM>& vm) {
    auto r = base::http::DefaultClient().Get(bg(), vm->Client->BaseURL + "/standin/requests");
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out;
    const json doc = json::parse(r->ReadAll().value_or("{}"));
    for (const auto& q : doc["requests"]) out.push_back(q["authorization"]);
    return out;
  }

  base::fs::TempDir data;
  base::FakeClock& clock = newClock();
  std::shared_ptr<StandinLaunches> launches = std::make_shared<StandinLaunches>();
  std::shared_ptr<VMManager> mgr;
};

TEST(VMManager, CommandsShareOneVMUntilItIdles) {
  Rig rig;
  auto first = rig.exec("pwd");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Output, rig.data.path() + "/hive/agents/agent-0123456789ab/workspace\n");
  ASSERT_TRUE(rig.exec("echo hi > f"));
  EXPECT_EQ(base::fs::ReadFile(rig.data.path() + "/hive/agents/agent-0123456789ab/workspace/f").value_or(""), "hi\n");
  ASSERT_EQ(rig.launches->count(), 1);
  auto vm = rig.launches->last();
  // Health, exec, health, exec: each command pays one health call, all with this token.
  EXPECT_EQ(rig.auths(vm), std::vector<std::string>(4, "Bearer " + vm->Token));

  VMStatus s = rig.mgr->Status();
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.RunningVersion, "2026.11.29");
  EXPECT_GT(s.BootMS, 0);
  EXPECT_EQ(s.ActiveTasks, 0);
  rig.clock.Advance(base::kSecond * 42);
  // Reading the status counts as no use, so the idle time runs on: 42 s here, and the next advance
  // brings it to 642 s, past the 600 s deadline.
  EXPECT_EQ(rig.mgr->Status().IdleSeconds, 42);

  // 600 idle seconds close it; the next command starts a new one with a new token.
  rig.clock.Advance(base::kSecond * 600);
  // The close happens on the timer's own thread. The loop gives it up to 3000 times 10 ms, about
  // 30 s of real time.
  for (int i = 0; i < 3000 && rig.mgr->running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(rig.mgr->running());
  EXPECT_TRUE(vm->isClosed());
  // With no VM the boot time, running version and idle seconds are at their defaults and drop out;
  // equal versions drop the upgrade flag.
  EXPECT_EQ(rig.mgr->Status().ToJSON().dump(),
            R"({"state":"stopped","image_version":"2026.11.29","target_version":"2026.11.29","cpus":2,)"
            R"("memory_mib":2048,"cache_gib":8,"share_idle":false,"cloud_failover":false,"active_tasks":0})");
  ASSERT_TRUE(rig.exec("true"));
  ASSERT_EQ(rig.launches->count(), 2);
  EXPECT_NE(rig.launches->last()->Token, vm->Token);
  EXPECT_GT(rig.mgr->Status().BootMS, 0);
}

TEST(VMManager, AnOldTimerGenerationKeepsTheVM) {
  Rig rig;
  ASSERT_TRUE(rig.exec("true"));
  // The generations here: the command's acquire makes 1 and its release 2, the acquire below 3,
  // its release 4. So 2 is stale from then on.
  const uint64_t armed = rig.mgr->idleGeneration();
  // An acquire after the timer fired but before its action ran: the action is stale.
  auto vm = rig.mgr->acquire(bg());
  ASSERT_TRUE(vm);
  rig.mgr->shutdownIfIdle(armed);
  rig.mgr->release();
  // Now nobody uses the VM, so the generation alone protects it.
  rig.mgr->shutdownIfIdle(armed);
  EXPECT_TRUE(rig.mgr->running());
  EXPECT_FALSE(rig.launches->last()->isClosed());
  rig.mgr->shutdownIfIdle(rig.mgr->idleGeneration());
  EXPECT_FALSE(rig.mgr->running());
}

TEST(VMManager, StopDuringACommand) {
  Rig rig;
  ASSERT_TRUE(rig.exec("true"));
  // The flag file keeps the command running until the test allows it to end; the other file tells
  // that it has begun.
  const std::string flag = rig.data.path() + "/go";
  const std::string started = rig.data.path() + "/hive/agents/agent-0123456789ab/workspace/started";
  auto running = std::async(std::launch::async, [&] {
    return rig.exec("touch started; while [ ! -e " + flag + " ]; do sleep 0.05; done; echo done");
  });
  for (int i = 0; i < 3000 && !base::fs::Exists(started); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(rig.mgr->Status().ActiveTasks, 1);
  EXPECT_EQ(rig.mgr->Status().IdleSeconds, 0) << "never idle while a cell is active";
  // The stand-in finishes the command it is running before it goes.
  auto stopped = std::async(std::launch::async, [&] { return rig.mgr->Stop(); });
  // Waits until Stop has taken the VM out of the manager, so that the command's release surely
  // comes after it.
  for (int i = 0; i < 3000 && rig.mgr->running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::fs::WriteAtomic(flag, ""));
  auto r = running.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "done\n");
  EXPECT_TRUE(stopped.get());
  const uint64_t gen = rig.mgr->idleGeneration();
  VMStatus s = rig.mgr->Status();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.ActiveTasks, 0);
  EXPECT_EQ(rig.mgr->idleGeneration(), gen) << "the release armed no timer";
}

TEST(VMManager, ConcurrentAcquiresLaunchOnce) {
  Rig rig;
  std::promise<void> release;
  auto gate = release.get_future().share();
  rig.launches->beforeStart = [gate] { gate.wait(); };
  auto a = std::async(std::launch::async, [&] { return rig.exec("echo a"); });
  // Once the state shows, the first caller has claimed the launch, and the second must wait for
  // the VM or find it made.
  for (int i = 0; i < 3000 && rig.mgr->Status().State != "starting"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rig.mgr->Status().State, "starting");
  auto b = std::async(std::launch::async, [&] { return rig.exec("echo b", "agent-bbbbbbbbbbbb"); });
  release.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(rb->Output, "b\n");
  EXPECT_EQ(rig.launches->count(), 1);
}

TEST(VMManager, AFailedHealthCheckReplacesTheVM) {
  Rig rig;
  ASSERT_TRUE(rig.exec("true"));
  // Waiting for the killed process makes sure that the next health check finds it gone.
  auto vm = rig.launches->last();
  (void)vm->proc->Kill(SIGKILL);
  (void)vm->proc->Wait();
  // The failed check closes the old VM and goes round the loop to a second launch.
  ASSERT_TRUE(rig.exec("true"));
  EXPECT_EQ(rig.launches->count(), 2);
  EXPECT_TRUE(vm->isClosed());
}

TEST(VMManager, ResetAndStatusWithoutAVM) {
  Rig rig;
  managedVMCell cell(rig.mgr, "agent-0123456789ab");
  EXPECT_TRUE(cell.Reset(bg()));
  EXPECT_FALSE(cell.Network());
  EXPECT_EQ(rig.launches->count(), 0);

  // Reset of a running VM clears the bot's folder there.
  ASSERT_TRUE(rig.exec("echo x > f"));
  EXPECT_TRUE(cell.Reset(bg()));
  EXPECT_FALSE(base::fs::Exists(rig.data.path() + "/hive/agents/agent-0123456789ab/workspace"));

  base::fs::TempDir none;
  // A manager on the stack works here because Status takes no shared reference to it; release
  // would need one to arm its timer.
  VMManager bare(none.path());
  VMStatus missing = bare.Status();
  EXPECT_EQ(missing.State, "missing_image");
  EXPECT_EQ(missing.ImageVersion, "");
  EXPECT_FALSE(missing.UpgradeAvailable);
  // An image without a version is reported as "local", which differs from the wanted version and
  // so counts as upgradable.
  guestrig::writeImage(hiveGuestDir(none.path(), "amd64"), "");
  VMStatus local = bare.Status();
  EXPECT_EQ(local.State, "stopped");
  EXPECT_EQ(local.ImageVersion, "local");
  EXPECT_TRUE(local.UpgradeAvailable);
}

TEST(VMManager, RegistryAndTheAgentsCell) {
  base::fs::TempDir data;
  // The registry is shared by the whole process; a fresh folder gives this test a key of its own.
  auto mgr = VMManagerFor(data.path());
  EXPECT_EQ(VMManagerFor(data.path()), mgr);
  EXPECT_EQ(mgr->IdleTimeout, base::kSecond * 600);
  EXPECT_EQ(mgr->CPUs, 2);
  EXPECT_EQ(mgr->MemoryMiB, 2048);
  EXPECT_EQ(mgr->CacheGiB, 8);
  auto launches = std::make_shared<StandinLaunches>();
  // Set before the first command, so the qemu launcher never runs.
  mgr->Launch = standinLauncher(GUEST_STANDIN, data.path() + "/hive/agents", launches);

  auto store = OpenStore(data.path(), "http://127.0.0.1:1");
  ASSERT_TRUE(store);
  auto cell = defaultHiveVMCell(bg(), **store, "agent-0123456789ab");
  ASSERT_TRUE(cell);
  EXPECT_EQ(launches->count(), 0) << "making the cell starts nothing";
  auto r = (*cell)->Exec(bg(), {.Command = "pwd"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, data.path() + "/hive/agents/agent-0123456789ab/workspace\n");

  StopVMForDir(data.path());
  EXPECT_TRUE(launches->last()->isClosed());
  EXPECT_EQ(VMManagerFor(data.path()), mgr) << "still registered";
  // The cell still holds the same manager, so the command launches a VM again for the next stop to
  // close.
  ASSERT_TRUE((*cell)->Exec(bg(), {.Command = "true"}));
  StopAllMacVMs();
  EXPECT_TRUE(launches->last()->isClosed());
  // The old manager is still held here, so a new one cannot reuse its address.
  EXPECT_NE(VMManagerFor(data.path()), mgr) << "taken out of the registry";
  // The lookup above registered a manager without a VM; stopping it is no error, and the registry
  // ends up empty.
  StopAllMacVMs();
}

TEST(VMManager, FindTembraVM) {
  base::fs::TempDir dir;
  hiverig::PathWith path(false);
  ::unsetenv("TEMBRA_VM_BIN");
  EXPECT_EQ(findTembraVM(), std::make_pair(std::string(), false));
  // An empty file will do, as the search looks at the kind of file and not its content.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tembra-vm"), "", 0755));
  ::setenv("TEMBRA_VM_BIN", ("  " + dir.Path("tembra-vm") + "\n").c_str(), 1);
  EXPECT_EQ(findTembraVM(), std::make_pair(dir.Path("tembra-vm"), true));
  ::setenv("TEMBRA_VM_BIN", dir.path().c_str(), 1);
  EXPECT_EQ(findTembraVM(), std::make_pair(std::string(), false)) << "a folder is not the helper";
  ::unsetenv("TEMBRA_VM_BIN");
}

}  // namespace
}  // namespace client
