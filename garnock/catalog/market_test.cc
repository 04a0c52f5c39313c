// The market view over charged requests on a moved clock: what it withholds, how it files
// a request, and what it says one more replica would earn.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "garnock/catalog/market.h"
#include "garnock/test_support/controller_testing.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using nlohmann::json;
using testing::ledgerRig;

// 14:00 UTC.
const base::Time kAt = base::Time::Unix(1'765'000'000 / 86400 * 86400 + 14 * 3600);

CatalogModel entry(const std::string& name) {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".gguf";
  m.VRAMGiB = 6;
  m.Replicas = 1;
  return m;
}

struct market : ::testing::Test {
  ledgerRig rig;
  int next = 0;
  market() {
    rig.now = kAt;
    auto a = entry("a");
    a.Parallel = 4;
    a.GPUs = 1;
    a.Class = "internal";
    a.VolunteerOK = true;
    a.Quality = 3;
    auto b = entry("b");
    b.Serves = {"alias"};
    b.Quality = 1;
    auto c = entry("c");
    c.Serves = {"alias"};
    c.Quality = 5;
    auto pinned = entry("pinned");
    pinned.Nodes = {"n1"};
    auto staged = entry("staged");
    staged.Stage = "eval";
    rig.c->Catalog = {a, b, c, pinned, staged};
    auto p = std::make_shared<garnock::Prices>();
    p->Default.InPerM = 1;
    rig.c->Prices = p;
  }
  // `n` requests for `model` at the rig's time, each of 1M input tokens (1 credit).
  int charge(const std::string& model, int n, const std::string& tenant = "alice", const std::string& node = "") {
    json batch = json::array();
    for (int i = 0; i < n; ++i) {
      json u = {{"request_id", fmt::format("r{}", next++)}, {"tenant", tenant}, {"model", model},
                {"input_tokens", 1000000}};
      if (!node.empty()) u["node_id"] = node;
      batch.push_back(u);
    }
    return rig.call("POST", "/v1/usage", batch.dump()).status();
  }
  // One request an hour for the last `n` hours, oldest first.
  void chargeHours(const std::string& model, int n) {
    const base::Time now = rig.now;
    for (int i = n - 1; i >= 0; --i) {
      rig.now = now - base::kHour * i;
      ASSERT_EQ(charge(model, 1), 200);
    }
    rig.now = now;
  }
  json view() {
    auto w = rig.call("GET", "/v1/market");
    EXPECT_EQ(w.status(), 200);
    return json::parse(w.body());
  }
  json row(const std::string& model) {
    const json v = view();
    for (const json& r : v["models"]) {
      if (r["model"] == model) return r;
    }
    return nullptr;
  }
  void replicas(const std::string& model, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("{}-{}", model, i);
      rig.c->assigned[id] = Assignment{.Model = model};
      rig.c->instances[id] = {.instance = {.Model = model}, .seen = rig.now};
    }
  }
  void load(const std::string& model, int inflight) {
    auto w = rig.call("POST", "/v1/demand", json{{"models", {{model, {{"inflight", inflight}}}}}}.dump(),
                      "X-Gateway-Instance", "gw1");
    ASSERT_EQ(w.status(), 204);
  }
};

TEST_F(market, CountsAreWithheldBelowTwentyADay) {
  struct tc {
    const char* name;
    int day, thisHour;
    bool thin;
    int64_t h1, h24;
  };
  const tc cases[] = {
      {"19 in a day", 19, 0, true, 0, 0},
      {"20 in a day", 20, 0, false, 0, 20},
      {"25, 5 of them this hour", 20, 5, false, 0, 25},
      {"25, 20 of them this hour", 5, 20, false, 20, 25},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rig.c->modelHours.clear();
    rig.now = kAt - base::kHour * 2;
    ASSERT_EQ(charge("a", t.day), 200);
    rig.now = kAt;
    ASSERT_EQ(charge("a", t.thisHour), 200);
    const json r = row("a");
    EXPECT_EQ(r["thin"], t.thin);
    EXPECT_EQ(r["requests_1h"], t.h1);
    EXPECT_EQ(r["requests_24h"], t.h24);
    EXPECT_EQ(r["requests_7d"], t.thin ? 0 : t.h24);
    EXPECT_EQ(r["tokens_24h"], t.thin ? 0 : t.h24 * 1000000);
    EXPECT_DOUBLE_EQ(r["credits_per_hour_24h"].get<double>(), t.thin ? 0 : round6(double(t.h24) / 24));
    EXPECT_FALSE(r.contains("curve"));
  }
}

TEST_F(market, TheCurveNeedsAWeekOfOneHundred) {
  // 20 in the last day keep the row from being thin; the rest fall on 14:xx of earlier days.
  for (int d = 6; d >= 1; --d) {
    rig.now = kAt - base::kHour * (24 * d);
    ASSERT_EQ(charge("a", d < 6 ? 13 : 14), 200);
  }
  rig.now = kAt;
  ASSERT_EQ(charge("a", 20), 200);
  json r = row("a");
  EXPECT_EQ(r["requests_7d"], 99);
  EXPECT_FALSE(r.contains("curve"));

  ASSERT_EQ(charge("a", 1), 200);
  r = row("a");
  EXPECT_EQ(r["requests_7d"], 100);
  ASSERT_EQ(r["curve"].size(), 24u);
  for (size_t h = 0; h < 24; ++h) EXPECT_DOUBLE_EQ(r["curve"][h].get<double>(), h == 14 ? 24.0 : 0.0) << h;

  // Spread over the hours of the day the profile reads 1.00 at an average hour.
  rig.c->modelHours.clear();
  chargeHours("b", 120);
  r = row("b");
  ASSERT_EQ(r["curve"].size(), 24u);
  EXPECT_DOUBLE_EQ(r["curve"][3].get<double>(), 1.0);
}

TEST_F(market, NeededReplicasAndTheMarginalFigure) {
  struct tc {
    const char* name;
    int replicas, inflight;
    std::optional<base::Duration> turnedAway;
    int64_t needed;
    double marginal;
  };
  const tc cases[] = {
      // 10 / (4 slots x 0.8) = 3.125; 0.7 x 6 credits an hour / 4.
      {"load 10, two replicas", 2, 10, {}, 4, 1.05},
      {"load 10, four replicas", 4, 10, {}, 4, 0},
      {"no load", 2, 0, {}, 0, 0},
      {"no load, turned away 30 minutes ago", 2, 0, base::kMinute * 30, 3, round6(0.7 * 6 / 3)},
      {"no load, turned away 31 minutes ago", 2, 0, base::kMinute * 31, 0, 0},
      {"enough replicas but turned away", 4, 10, base::kMinute, 5, round6(0.7 * 6 / 5)},
  };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(charge("a", 24), 200);  // 144 credits: 6 an hour
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rig.c->assigned.clear();
    rig.c->instances.clear();
    rig.c->rejectAt.clear();
    replicas("a", t.replicas);
    load("a", t.inflight);
    if (t.turnedAway) rig.c->rejectAt["a"] = rig.now - *t.turnedAway;
    const json r = row("a");
    EXPECT_DOUBLE_EQ(r["credits_per_hour_24h"].get<double>(), 6);
    EXPECT_EQ(r["replicas"], t.replicas);
    EXPECT_EQ(r["slots"], t.replicas * 4);
    EXPECT_DOUBLE_EQ(r["load"].get<double>(), t.inflight);
    EXPECT_EQ(r["turned_away_recently"], t.turnedAway && *t.turnedAway <= base::kMinute * 30);
    EXPECT_EQ(r["needed_replicas"], t.needed);
    EXPECT_DOUBLE_EQ(r["marginal_credits_per_hour"].get<double>(), t.marginal);
  }
  // The autoscaler's slot count wins over the catalog's.
  rig.c->scaleView["a"] = ScaleView{.Model = "a", .Slots = 20};
  EXPECT_EQ(row("a")["slots"], 20);
  EXPECT_EQ(row("a")["utilization"], 0.5);
}

TEST_F(market, RowsSortedAndFiled) {
  // Own use: the node's owner charged on their own node counts nowhere.
  rig.c->owners["n7"] = "alice";
  ASSERT_EQ(charge("a", 30, "alice", "n7"), 200);
  EXPECT_EQ(rig.c->modelHours.count("a"), 0u);
  // A name only a `serves` list holds goes under the entry of highest quality.
  ASSERT_EQ(charge("alias", 24), 200);
  EXPECT_EQ(rig.c->modelHours.count("alias"), 0u);
  EXPECT_EQ(rig.c->modelHours.at("c").back().Requests, 24);
  // Unknown names are kept under their own name but never shown.
  ASSERT_EQ(charge("nobody", 1), 200);
  EXPECT_EQ(rig.c->modelHours.at("nobody").back().Requests, 1);

  const json v = view();
  EXPECT_EQ(v["min_count"], 20);
  EXPECT_DOUBLE_EQ(v["node_share"].get<double>(), 0.7);
  std::vector<std::string> order;
  for (const json& r : v["models"]) order.push_back(r["model"]);
  // Pinned and staged entries have no row; equal marginal figures go by name.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(v["models"][0]["need"], json::parse(R"({"vram_gib":6,"gpus":1,"role":"chat","class":"internal",
      "volunteer_ok":true,"quality":3})"));
  EXPECT_EQ(v["models"][0]["price"], json::parse(R"({"in_per_m":1})"));

  // A higher marginal figure comes first.
  replicas("c", 1);
  rig.c->rejectAt["c"] = rig.now;
  const json again = view();
  EXPECT_EQ(again["models"][0]["model"], "c");
  EXPECT_GT(again["models"][0]["marginal_credits_per_hour"].get<double>(), 0);
}

TEST_F(market, HoursAgeOutAfterAWeek) {
  ASSERT_EQ(charge("a", 5), 200);
  rig.now = kAt + base::kHour * 167;
  ASSERT_EQ(charge("a", 1), 200);
  ASSERT_EQ(rig.c->modelHours.at("a").size(), 2u) << "167 hours old stays";
  rig.now = kAt + base::kHour * 168;
  ASSERT_EQ(charge("a", 1), 200);
  ASSERT_EQ(rig.c->modelHours.at("a").size(), 2u) << "168 hours old goes when a new hour starts";
  EXPECT_EQ(rig.c->modelHours.at("a").front().Requests, 1);

  // A restart more than a week after the last request starts with nothing.
  auto later = NewController(rig.c->Catalog);
  later->Now = [&] { return kAt + base::kHour * 400; };
  ASSERT_TRUE(later->LoadState(rig.c->StatePath));
  EXPECT_TRUE(later->modelHours.empty());
  std::lock_guard lock(later->mu);
  EXPECT_EQ(later->marketLocked(later->Now()).Models.front().Requests7d, 0);
}

TEST_F(market, AFailedSaveLeavesTheHoursAsTheyWere) {
  const std::string folder = rig.dir.Path("state");
  ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
  rig.c->StatePath = folder + "/s.json";
  ASSERT_EQ(charge("a", 3), 200);
  const auto before = rig.c->modelHours;
  ASSERT_TRUE(base::fs::RemoveAll(folder));
  EXPECT_EQ(charge("a", 2), 500);
  rig.now = kAt + base::kHour;
  EXPECT_EQ(charge("b", 2), 500);
  EXPECT_EQ(rig.c->modelHours, before);
}

// A writer that looks, from another thread, whether the controller's lock is held while
// the answer is written: a node that reads slowly must not hold up every charge.
struct lockProbe : base::http::ResponseRecorder {
  using ResponseRecorder::ResponseRecorder;
  Controller* c = nullptr;
  bool heldWhileWriting = false;
  base::Result<void> Write(std::string_view data) override {
    std::thread([this] {
      if (!c->mu.try_lock()) {
        heldWhileWriting = true;
        return;
      }
      c->mu.unlock();
    }).join();
    return ResponseRecorder::Write(data);
  }
};

TEST_F(market, TheAnswerIsWrittenAfterTheLockIsReleased) {
  ASSERT_EQ(charge("a", 20), 200);
  auto req = base::http::NewRequest("GET", "/v1/market", "");
  lockProbe w(req.get());
  w.c = rig.c.get();
  rig.c->Handler()(w, *req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("\"requests_24h\":20"), std::string::npos) << w.body();
  EXPECT_FALSE(w.heldWhileWriting);
}

TEST(MarketRoute, NodeAndOperatorOnly) {
  testing::tlsRig rig(true, {entry("a")});
  struct tc {
    const char* role;
    int status;
  };
  for (const tc& t : {tc{"node", 200}, tc{"operator", 200}, tc{"gateway", 403}}) {
    SCOPED_TRACE(t.role);
    auto who = rig.member(t.role);
    auto resp = who.client->Get(base::Background(), rig.url + "/v1/market");
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = resp->ReadAll(1 << 20);
    EXPECT_EQ(resp->status(), t.status);
    if (t.status == 403) {
      EXPECT_EQ(*body, "role gateway may not call this\n");
    }
    if (t.status == 200) {
      EXPECT_EQ(json::parse(*body)["models"][0]["model"], "a");
    }
  }
}

}  // namespace
}  // namespace garnock
