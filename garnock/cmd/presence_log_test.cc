// The presence view of a real controller summed into samples, and the sampler's files.
#include "garnock/cmd/presence_log.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/presence.h"

namespace garnock {
namespace {

using nlohmann::json;

// 2025-12-06 05:46:40 UTC, the time the summary's JSON is compared against below.
const base::Time kNow = base::Time::Unix(1'765'000'000);

// Device IDs are the backend's name and an index, so two "Cuda" devices become "Cuda0" and
// "Cuda1".
BackendStatus build(const std::string& status, int devices, const std::string& backend) {
  BackendStatus b{.Engine = backend, .Status = status};
  for (int i = 0; i < devices; ++i) b.Devices.push_back({.ID = backend + std::to_string(i), .Backend = backend});
  return b;
}

// `facts` is the number of GPUs the machine reports, set apart from the devices its builds offer.
// That lets a test describe a node that offers 2 devices of a machine with 4, which the view
// reports as pinned.
Descriptor descriptor(const std::string& machine, std::vector<BackendStatus> builds, int facts,
                      const std::string& vendor = "", bool unified = false) {
  Descriptor d;
  d.Machine = machine;
  d.Backends = std::move(builds);
  for (int i = 0; i < facts; ++i) d.Facts.push_back({.Vendor = vendor, .Unified = unified});
  return d;
}

// Goes through the HTTP handler and decodes the body, so the route and the JSON form of the rows
// are checked along with the values. The controller's clock must already be set to kNow, or the
// check of `At` fails.
std::vector<PresenceRow> view(Controller& c) {
  auto h = c.Handler();
  auto req = base::http::NewRequest("GET", "/v1/presence", "");
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  EXPECT_EQ(w.status(), 200);
  PresenceView v;
  EXPECT_TRUE(base::json::Decode(w.body(), v));
  EXPECT_EQ(v.At, kNow);
  return v.Nodes;
}

TEST(Presence, TheViewReadsEachNodesDescriptor) {
  auto c = NewController({});
  c->Now = [] { return kNow; };
  c->restoredAt = kNow - base::kHour;
  // Two CUDA devices of a four-GPU machine; a failed build with more devices is no offer.
  c->nodes["a1"] = descriptor("m1", {build("fail", 4, "CUDA"), build("ok", 2, "Cuda")}, 4);
  // With no machine name the row falls back to one made from the node's ID, "node:b2", so unnamed
  // nodes are not merged into one machine.
  c->nodes["b2"] = descriptor("", {build("ok", 1, "Vulkan")}, 0);
  c->nodes["c3"] = descriptor("m3", {build("ok", 1, "Metal")}, 1, "apple", true);
  c->nodes["d4"] = descriptor("m4", {}, 0);
  // 42.9 s ago reads as SeenS 42: the fraction is dropped, not rounded.
  c->seen["a1"] = kNow - base::kSecond * 42 - base::kMillisecond * 900;
  c->seen["b2"] = c->restoredAt;  // restored from the state file, not heard from since
  c->seen["c3"] = kNow;
  c->trust["a1"] = "volunteer";
  c->owners["a1"] = "alice";
  c->quarantined["c3"] = {};
  c->revoked["d4"] = kNow;

  // Rows come in the order of the node IDs. a1 gets its vendor from its working backend, as its
  // facts name none, and d4 has no recorded contact at all, hence -1.
  const std::vector<PresenceRow> want = {
      {.ID = "a1", .Machine = "m1", .Trust = "volunteer", .Owner = "alice", .SeenS = 42, .GPUs = 2,
       .Vendor = "nvidia", .Pinned = true},
      {.ID = "b2", .Machine = "node:b2", .SeenS = -1, .GPUs = 1},
      {.ID = "c3", .Machine = "m3", .SeenS = 0, .Quarantined = true, .GPUs = 1, .Vendor = "apple", .Unified = true},
      {.ID = "d4", .Machine = "m4", .SeenS = -1, .Revoked = true},
  };
  EXPECT_EQ(view(*c), want);

  // Without a restore every recorded contact counts.
  c->restoredAt = base::Time();
  // The same contact of b2, one hour before kNow, now reads as 3600 s where it was -1 above.
  EXPECT_EQ(view(*c)[1].SeenS, 3600);
}

// Spelling variants of a backend lead to one vendor. Vulkan runs on hardware of several makers, so
// its name yields no vendor.
TEST(Presence, VendorsOfBackends) {
  for (auto [backend, vendor] : std::vector<std::pair<std::string, std::string>>{
           {"CPU", "cpu"}, {"cuda", "nvidia"}, {"Cuda", "nvidia"}, {"HIP", "amd"}, {"rocm", "amd"},
           {"MTL", "apple"}, {"Metal", "apple"}, {"Vulkan", ""}, {"", ""}}) {
    EXPECT_EQ(vendorOfBackend(backend), vendor) << backend;
  }
}

// The baseline row that the cases below vary: heard from 10 s ago, well inside the window. The
// owner is derived from the machine, so rows of one machine also share an owner and count as 1 in
// both sums.
PresenceRow online(const std::string& machine, int64_t gpus, const std::string& vendor = "nvidia") {
  return {.ID = machine, .Machine = machine, .Trust = "volunteer", .Owner = "o-" + machine, .SeenS = 10,
          .GPUs = gpus, .Vendor = vendor};
}

// Each case lists rows of one class and the full counts expected for it; fields not named in
// `want` must be zero, so a count that leaks into another field fails too.
TEST(Presence, SummaryPerClass) {
  struct tc {
    const char* name;
    std::vector<PresenceRow> rows;
    PresenceClass want;
  };
  auto seen = [](int64_t s) {
    PresenceRow r = online("m", 1);
    r.SeenS = s;
    return r;
  };
  // Changes the ID but keeps machine "m", so several of these are separate nodes on one machine.
  auto pinned = [](const std::string& id, int64_t gpus) {
    PresenceRow r = online("m", gpus);
    r.ID = id;
    r.Pinned = true;
    return r;
  };
  PresenceRow quarantined = online("m", 1);
  quarantined.Quarantined = true;
  PresenceRow apple = online("m", 1, "apple");
  PresenceRow unified = online("m", 2, "amd");
  // Two devices on unified memory must still give HWNodes 1, while GPUs stays 2.
  unified.Unified = true;
  PresenceRow big = online("m", 4);
  big.ID = "big";
  const PresenceClass one{.Nodes = 1, .Machines = 1, .GPUs = 1, .ByVendor = {{"nvidia", 1}}, .HWNodes = 1,
                          .Owners = 1, .Owners24 = 1};
  const tc cases[] = {
      {"restored, not heard from since", {seen(-1)}, {}},
      {"heard from 300 s ago", {seen(300)}, one},
      {"heard from 301 s ago", {seen(301)}, {.Owners24 = 1}},
      {"heard from 86,400 s ago", {seen(86400)}, {.Owners24 = 1}},
      {"heard from 86,401 s ago", {seen(86401)}, {}},
      {"quarantined", {quarantined}, {.Held = 1, .Owners24 = 1}},
      {"two pinned on a four-GPU machine", {pinned("p1", 1), pinned("p2", 1)},
       {.Nodes = 2, .Machines = 1, .GPUs = 2, .ByVendor = {{"nvidia", 2}}, .HWNodes = 2, .Owners = 1, .Owners24 = 1}},
      {"an unpinned 4 beside a pinned 1", {big, pinned("p1", 1)},
       {.Nodes = 2, .Machines = 1, .GPUs = 4, .ByVendor = {{"nvidia", 4}}, .HWNodes = 4, .Owners = 1, .Owners24 = 1}},
      {"no devices", {online("m", 0)}, {.Nodes = 1, .Machines = 1, .HWNodes = 1, .Owners = 1, .Owners24 = 1}},
      {"Apple, one GPU", {apple}, {.Nodes = 1, .Machines = 1, .GPUs = 1, .ByVendor = {{"apple", 1}}, .HWNodes = 1,
                                    .Owners = 1, .Owners24 = 1}},
      {"unified memory", {unified}, {.Nodes = 1, .Machines = 1, .GPUs = 2, .ByVendor = {{"amd", 2}}, .Unified = 1,
                                      .HWNodes = 1, .Owners = 1, .Owners24 = 1}},
      {"no vendor", {online("m", 2, "")}, {.Nodes = 1, .Machines = 1, .GPUs = 2, .ByVendor = {{"", 2}}, .HWNodes = 2,
                                           .Owners = 1, .Owners24 = 1}},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // The 999 ms must be cut off: the window acts as 300 s, which is why a node heard from 301 s
    // ago is out.
    const PresenceSample s = summarizePresence(kNow, t.rows, base::kSecond * 300 + base::kMillisecond * 999);
    EXPECT_EQ(s.WindowS, 300);
    // Holds for the stale rows as well, since a row creates its class before it is judged.
    ASSERT_EQ(s.Classes.size(), 1u);
    EXPECT_EQ(s.Classes.at("volunteer"), t.want);
  }

  // A node without a trust level is of the class "unknown"; the classes' keys are sorted.
  PresenceRow none = online("x", 1);
  none.Trust = "";
  const PresenceSample s = summarizePresence(kNow, {online("m", 1), none}, base::kMinute * 5);
  // Compares the whole serialized line, which also pins down that zero counts such as held and
  // unified are left out.
  EXPECT_EQ(base::json::Canonical(s.ToJSON()),
            R"({"at":"2025-12-06T05:46:40Z","window_s":300,"classes":{"unknown":{"nodes":1,"machines":1,"gpus":1,)"
            R"("by_vendor":{"nvidia":1},"hw_nodes":1,"owners":1,"owners_24h":1},"volunteer":{"nodes":1,"machines":1,)"
            R"("gpus":1,"by_vendor":{"nvidia":1},"hw_nodes":1,"owners":1,"owners_24h":1}}})");
}

// Runs the sampler on its own thread against a fake clock. The first sample falls at 23:58 on 31
// December, the second five minutes later at 00:03 in January, so two files must appear.
TEST(Presence, EachSampleGoesToTheFileOfItsOwnMonth) {
  base::fs::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1'767'225'480));  // 2025-12-31 23:58 UTC
  std::atomic<int> fetches{0};
  const presenceFetch fetch = [&](const base::Context&, PresenceView& v) -> base::Result<void> {
    // The second fetch fails, so January's file name and time must come from the sampler's clock,
    // not from a view.
    if (++fetches == 2) return base::Error("controller unreachable");
    v.At = clock.Now();
    return base::Ok();
  };
  base::log::CapturedDefaultLog log;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<void> result = base::Ok();
  std::thread sampler([&] { result = presenceLog(ctx, fetch, dir.path(), base::kMinute * 5, base::kMinute * 5, clock); });
  // Once the sampler sleeps, the first line is written. Advancing earlier could move the time of
  // that first sample.
  clock.AwaitSleepers(1);
  clock.Advance(base::kMinute * 5);
  // Waits for the second sample to be finished before the cancel, which then ends the sleep and
  // with it the loop.
  clock.AwaitSleepers(1);
  cancel();
  // The thread writes `result`, so it may be read only after the join.
  sampler.join();
  EXPECT_TRUE(result);

  EXPECT_EQ(*base::fs::ReadFile(dir.Path("presence-2025-12.jsonl")), "{\"at\":\"2025-12-31T23:58:00Z\",\"window_s\":300}\n");
  EXPECT_EQ(*base::fs::ReadFile(dir.Path("presence-2026-01.jsonl")),
            "{\"at\":\"2026-01-01T00:03:00Z\",\"window_s\":300,\"error\":\"controller unreachable\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("presence-2026-01.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.count("controller unreachable"), 1);
  EXPECT_TRUE(log.has("WARN")) << "the failed fetch is a warning";
}

// Opening with O_CREAT creates a file but no parent folder, so the append fails. The context never
// ends and the interval is a minute, so returning at all shows that the error stopped the loop.
TEST(Presence, AFailedAppendEndsTheSampler) {
  base::fs::TempDir dir;
  const presenceFetch fetch = [](const base::Context&, PresenceView&) { return base::Ok(); };
  auto ok = presenceLog(base::Background(), fetch, dir.Path("missing"), base::kMinute, base::kMinute);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("No such file or directory"), std::string::npos) << ok.error().message();
  EXPECT_FALSE(base::fs::Exists(dir.Path("missing")));

  // Lines are appended, never rewritten.
  ASSERT_TRUE(appendLine(dir.Path("f"), "one"));
  // Opens the file anew; the first line survives because the file is opened for appending.
  ASSERT_TRUE(appendLine(dir.Path("f"), "two"));
  EXPECT_EQ(*base::fs::ReadFile(dir.Path("f")), "one\ntwo\n");
}

}  // namespace
}  // namespace garnock
