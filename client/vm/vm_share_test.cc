/*
 * Checks the pieces that settle whether an idle computer may serve shared tasks: the decision and
 * its texts, the power and X11 idle probes, the stats and seal key files, and the limits a worker
 * derives from its configuration. The decision tests start from one input that is allowed and
 * change a few fields, so a refusal can be traced to its change. The file tests work on temporary
 * folders, and the idle test runs a display server of its own when the tools for it are installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "client/vm/vm_share.h"

namespace client {
namespace vm_share_tests {

using nlohmann::json;

// Returns -1 when stat fails, so a file that was never written fails a comparison with 0600
// instead of passing by accident.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// An input that the decision allows, with nothing to spare: at 300 s it sits exactly on the idle
// bound that a zero MinIdle gives.
VMShareInputs idleOnAC() {
  return VMShareInputs{.ConsentShareIdle = true,
                       .VMReady = true,
                       .Power = "ac",
                       .IdleFor = base::kSecond * 300,
                       .MinIdle = {},
                       .OwnerActiveTasks = 0};
}

// Cases that break several conditions at once fix the order of the checks: consent before battery,
// VM state before battery and owner tasks, battery before owner tasks, and owner tasks before idle
// time. Reordering the checks would change the reason a person is shown.
TEST(VMShareDecision, TheFirstRowThatHoldsDecides) {
  struct Case {
    const char* name;
    std::function<void(VMShareInputs&)> change;
    // Empty means that the case is allowed; the loop derives the expected Allowed from it.
    std::string reason;
  };
  // A MinIdle of zero or below acts as 300 s: at -1 s, an idle span of 299.9 s is refused and one
  // of 300 s passes. A positive value is taken as given, so at 10 s a span of 10 s is enough. Of
  // the power states, "battery" refuses while "unknown" does not.
  const std::vector<Case> cases = {
      {"consent off and on battery", [](VMShareInputs& in) { in.ConsentShareIdle = false, in.Power = "battery"; },
       "consent_off"},
      {"not ready, on battery and busy",
       [](VMShareInputs& in) { in.VMReady = false, in.Power = "battery", in.OwnerActiveTasks = 1; }, "vm_unavailable"},
      {"battery and busy", [](VMShareInputs& in) { in.Power = "battery", in.OwnerActiveTasks = 1; }, "on_battery"},
      {"one owner command while in use", [](VMShareInputs& in) { in.OwnerActiveTasks = 1, in.IdleFor = {}; },
       "owner_busy"},
      {"idle 299.9 s", [](VMShareInputs& in) { in.IdleFor = base::Duration::Milliseconds(299'900); }, "user_active"},
      {"idle exactly 300 s on ac", [](VMShareInputs&) {}, ""},
      {"unknown power", [](VMShareInputs& in) { in.Power = "unknown"; }, ""},
      {"min idle 0, idle 299.9 s",
       [](VMShareInputs& in) { in.MinIdle = {}, in.IdleFor = base::Duration::Milliseconds(299'900); }, "user_active"},
      {"min idle -1 s, idle 299.9 s",
       [](VMShareInputs& in) {
         in.MinIdle = base::Duration::Seconds(-1), in.IdleFor = base::Duration::Milliseconds(299'900);
       },
       "user_active"},
      {"min idle -1 s, idle 300 s", [](VMShareInputs& in) { in.MinIdle = base::Duration::Seconds(-1); }, ""},
      {"min idle 10 s, idle 10 s",
       [](VMShareInputs& in) { in.MinIdle = base::kSecond * 10, in.IdleFor = base::kSecond * 10; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's changes do not reach the next.
    VMShareInputs in = idleOnAC();
    c.change(in);
    const VMShareDecision d = EvaluateVMShare(in);
    EXPECT_EQ(d.Reason, c.reason) << c.name;
    EXPECT_EQ(d.Allowed, c.reason.empty()) << c.name;
    EXPECT_EQ(d.Tier, "public") << c.name;
    // The power state is reported back even when another condition decided.
    EXPECT_EQ(d.Power, in.Power) << c.name;
    EXPECT_FALSE(d.Message.empty() || d.MessageEn.empty()) << c.name;
  }
}

// Whole JSON strings are compared, so the order of the keys counts as well. An allowed decision
// has no "reason" key at all, rather than an empty one.
TEST(VMShareDecision, TextsAndJSON) {
  VMShareInputs off = idleOnAC();
  off.ConsentShareIdle = false;
  EXPECT_EQ(EvaluateVMShare(off).ToJSON().dump(),
            R"({"allowed":false,"tier":"public","power":"ac","reason":"consent_off",)"
            R"("message":"未开启“空闲时帮网络跑任务”。","message_en":"Idle network task sharing is turned off."})");
  VMShareInputs busy = idleOnAC();
  busy.OwnerActiveTasks = 2;
  EXPECT_EQ(EvaluateVMShare(busy).Message, "你自己的 bot 正在使用电脑，优先保证本机任务。");
  EXPECT_EQ(EvaluateVMShare(busy).MessageEn, "Your own bot is using the computer; local work takes priority.");
  const VMShareDecision ok = EvaluateVMShare(idleOnAC());
  EXPECT_EQ(ok.ToJSON().dump(),
            R"({"allowed":true,"tier":"public","power":"ac","message":"空闲且已插电，可接公开档网络任务挣积分。",)"
            R"("message_en":"Idle on AC power; eligible to run public-tier network tasks for credits."})");
  // "running" and "tasks_served" are written even when false or zero, while "host_id" and
  // "last_task_at" are left out when unset.
  EXPECT_EQ((VMShareStats{.Running = true, .TasksServed = 0}).ToJSON().dump(), R"({"running":true,"tasks_served":0})");
  EXPECT_EQ((VMShareStats{.HostID = "h1", .TasksServed = 2, .LastTaskAt = 7}).ToJSON().dump(),
            R"({"running":false,"host_id":"h1","tasks_served":2,"last_task_at":7})");
}

// A power_supply folder with the given supplies: name, type, and the "online" or
// "present" value ("" for no such file).
void supply(const base::fs::TempDir& root, const std::string& name, const std::string& type, const std::string& online,
            const std::string& present = "") {
  const std::string dir = root.Path(name);
  // A failed ASSERT in here returns from this helper only; the calling test is marked as failed
  // but goes on with an incomplete folder.
  ASSERT_TRUE(base::fs::MkdirAll(dir));
  // The kernel ends these values with a line end too, so the probe has to cope with one.
  ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(dir, "type"), type + "\n"));
  if (!online.empty()) {
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(dir, "online"), online + "\n"));
  }
  if (!present.empty()) {
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(dir, "present"), present + "\n"));
  }
}

// An online supply, mains or USB, wins over a battery that is present. "battery" takes a present
// battery and no online supply, and whatever supports neither answer is "unknown".
TEST(VMSharePower, SuppliesGiveACBatteryOrUnknown) {
  {
    base::fs::TempDir d;
    supply(d, "AC", "Mains", "1");
    supply(d, "BAT0", "Battery", "", "1");
    EXPECT_EQ(powerStateIn(d.path()), "ac");
  }
  {
    base::fs::TempDir d;
    supply(d, "AC", "Mains", "0");
    supply(d, "BAT0", "Battery", "", "1");
    EXPECT_EQ(powerStateIn(d.path()), "battery");
  }
  {
    base::fs::TempDir d;
    supply(d, "usb", "USB", "1");
    EXPECT_EQ(powerStateIn(d.path()), "ac");
  }
  {
    base::fs::TempDir d;
    supply(d, "AC", "Mains", "0");
    supply(d, "BAT0", "Battery", "", "0");  // an empty battery bay
    EXPECT_EQ(powerStateIn(d.path()), "unknown");
  }
  base::fs::TempDir empty;
  EXPECT_EQ(powerStateIn(empty.path()), "unknown");
  // A folder that does not exist counts the same as one without supplies.
  EXPECT_EQ(powerStateIn(empty.Path("missing")), "unknown");
}

// Tries the program in each PATH entry in turn. An unset PATH is handled as an empty one.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  // The bound is <= so that an empty last entry is tried too: for "/a:" the first round ends at 2,
  // the second starts at 3, which is the length, and takes "", and the third would start at 4 and
  // ends the loop.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    if (::access(base::fs::Join(rest.substr(start, end - start), program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// DISPLAY as the test sets it, restored afterwards.
class DisplayVar {
 public:
  DisplayVar() {
    if (const char* d = std::getenv("DISPLAY")) old_ = d;
  }
  ~DisplayVar() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  // Optional, because an unset DISPLAY and one set to an empty string have to be restored
  // differently.
  std::optional<std::string> old_;
};

TEST(VMShareIdle, TheScreenSaverExtensionTellsTheIdleSpan) {
  // Restores DISPLAY on every way out, including a skip or a failed ASSERT, which both return from
  // the test early.
  DisplayVar keep;
  ::unsetenv("DISPLAY");
  // Without a display the probe says that it does not know, through the second member; a bare zero
  // would read as "active just now". This part comes before the skip below, so it also runs where
  // the tools are missing.
  auto none = x11UserIdle();
  EXPECT_FALSE(none.second);
  EXPECT_EQ(none.first, base::Duration{});

  if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  base::fs::TempDir tmp;
  const std::string displayFile = tmp.Path("display");
  // The shell opens descriptor 3 on the file it gets as $0, and the server writes its display
  // number there. Because of exec the server takes over the shell's process, so the signal at the
  // end of the test reaches the server itself.
  auto xvfb = base::proc::Start(
      {.path = "sh",
       // Without -noreset the server starts afresh, idle time and
       // all, each time its last client (the probe) leaves. On its abstract socket alone,
       // it leaves no socket file in /tmp when it is killed.
       .args = {"-c", "exec Xvfb -displayfd 3 -noreset -nolisten tcp -nolisten unix -screen 0 640x480x24 3>\"$0\"",
                displayFile},
       .output = base::proc::Output::kNull});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  std::string display;
  // Waits up to 3000 times 10 ms, about 30 s. The line end shows that the number is complete; a
  // read that comes earlier may find no text or part of it. "99" and a line end give ":99".
  for (int i = 0; i < 3000 && display.empty(); i++) {
    auto text = base::fs::ReadFile(displayFile);
    if (text && text->find('\n') != std::string::npos) display = ":" + text->substr(0, text->find('\n'));
    if (display.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
  ::setenv("DISPLAY", display.c_str(), 1);

  auto first = x11UserIdle();
  ASSERT_TRUE(first.second) << "no screen-saver extension on " << display;
  std::pair<base::Duration, bool> later = first;
  // Two seconds of idle time are needed first, so that a later answer below one second can only
  // come from the pointer move.
  for (int i = 0; i < 6000 && later.first < base::kSecond * 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = x11UserIdle();
  }
  ASSERT_GE(later.first, base::kSecond * 2) << "the idle span does not grow";
  EXPECT_GE(later.first, first.first);

  // A pointer move is input; a loaded machine may take a while between the move and the
  // question, so a few moves are allowed.
  std::pair<base::Duration, bool> moved{};
  // The x positions 10, 50, 90, 130 and 170 all differ, so each round really moves the pointer.
  for (int i = 0; i < 5; i++) {
    auto r = base::proc::Run(base::Background(), {.path = "xdotool",
                                                  .args = {"mousemove", std::to_string(10 + 40 * i), "20"},
                                                  .extraEnv = {"DISPLAY=" + display}});
    ASSERT_TRUE(r.ok()) << r.output;
    moved = x11UserIdle();
    if (moved.second && moved.first < base::kSecond) break;
  }
  EXPECT_TRUE(moved.second);
  EXPECT_LT(moved.first, base::kSecond);
  (void)xvfb.value()->Kill(SIGTERM);
}

TEST(VMShareFiles, StatsCountTasksAndIgnoreBrokenFiles) {
  base::fs::TempDir data;
  EXPECT_EQ(loadVMShareStatsDisk(data.path()), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(recordVMShareTask(data.path(), base::Time::Unix(1000)), (std::pair<int64_t, int64_t>{1, 1000}));
  // The part below a second is dropped: the saved time is 2000.
  EXPECT_EQ(recordVMShareTask(data.path(), base::Time::Unix(2000, 500)), (std::pair<int64_t, int64_t>{2, 2000}));
  const std::string file = data.Path("hive/share-stats.json");
  EXPECT_EQ(base::fs::ReadFile(file).value_or(""), R"({"tasks_served":2,"last_task_at":2000})");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(data.Path("hive")), 0700);

  // A file that does not parse reads as no tasks at all, and the next task starts the count again
  // at 1 instead of failing.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "{not json"));
  EXPECT_EQ(loadVMShareStatsDisk(data.path()), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(recordVMShareTask(data.path(), base::Time::Unix(3000)), (std::pair<int64_t, int64_t>{1, 3000}));

  // A folder that cannot be written to loses the count without a word.
  base::fs::TempDir ro;
  // A plain file in the folder's place makes the write fail even for root, whom permission bits
  // would not stop. The caller still gets the count as if it had been saved.
  ASSERT_TRUE(base::fs::WriteAtomic(ro.Path("hive"), "a file where the folder should be"));
  EXPECT_EQ(recordVMShareTask(ro.path(), base::Time::Unix(5)), (std::pair<int64_t, int64_t>{1, 5}));
}

TEST(VMShareFiles, TheSealKeyIsKeptAndABadOneReplaced) {
  base::fs::TempDir data;
  auto key = loadOrCreateShareSealKey(data.path());
  ASSERT_TRUE(key) << key.error().message();
  const std::string file = data.Path("hive/share-host.seal");
  const std::string text = base::fs::ReadFile(file).value_or("");
  EXPECT_EQ(text, base::Base64URLEncode(key->Bytes()) + "\n");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters.
  EXPECT_EQ(text.size(), 44u) << "43 unpadded characters and a line end";
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(data.Path("hive")), 0700);

  // The second call has to read the key back, since the enrolment at the dispatcher is tied to its
  // public half.
  auto again = loadOrCreateShareSealKey(data.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bytes(), key->Bytes());

  // One text does not decode, one decodes to 32 zero bytes and one to too few bytes. In each case
  // a new key is made rather than an error returned.
  for (const std::string& bad :
       std::vector<std::string>{"not base64 !!\n", base::Base64URLEncode(std::string(32, '\0')) + "\n",
                                base::Base64URLEncode("short") + "\n"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(file, bad));
    auto fresh = loadOrCreateShareSealKey(data.path());
    ASSERT_TRUE(fresh) << bad;
    EXPECT_NE(fresh->Bytes(), key->Bytes()) << bad;
    // The new key must be in the file at once, or the next call would make yet another.
    EXPECT_EQ(base::fs::ReadFile(file).value_or(""), base::Base64URLEncode(fresh->Bytes()) + "\n") << bad;
  }
}

TEST(VMShareFacts, LimitsFromTheVMManager) {
  struct Case {
    int cpus, mem;
    std::string cpuMax, memMax;
  };
  // 4096 MiB times 1048576 is 4294967296 bytes. Counts of 0 and -3 CPUs fall back to 2, and 0 or
  // -1 MiB to 2048, while 1 MiB is kept as it is: only values below 1 are replaced.
  for (const Case& c : {Case{2, 4096, "200000 100000", "4294967296"}, Case{0, 0, "200000 100000", "2147483648"},
                        Case{4, -1, "400000 100000", "2147483648"}, Case{-3, 1, "200000 100000", "1048576"}}) {
    // A worker on the stack will do here because facts() reads nothing but the configuration.
    // Start() needs one owned by a shared_ptr.
    VMShareWorker w(VMShareWorkerConfig{.CPUs = c.cpus, .MemoryMiB = c.mem});
    const agent::HostFacts f = w.facts();
    EXPECT_EQ(f.CPUMax, c.cpuMax) << c.cpus;
    EXPECT_EQ(f.MemMax, c.memMax) << c.mem;
    EXPECT_TRUE(f.GVisor);
    EXPECT_FALSE(f.GPU);
    // Spells out the version and processor that the worker's constants hold, so it changes
    // together with them.
    EXPECT_EQ(f.Rootfs, "hive-rootfs 2026.11.29 (x86_64)");
    EXPECT_EQ(f.Slots, 1);
    EXPECT_EQ(f.Caps, std::vector<std::string>{"journal-page"});
  }
}

}  // namespace vm_share_tests
}  // namespace client
