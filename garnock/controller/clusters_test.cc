/*
 * Builds controllers whose records are written straight into their maps, reads GET /v1/clusters
 * through the real handler, and compares the rows as exact text or parsed JSON. A test fills a
 * fleet with serve, adjusts records such as trust, quarantine, draining or owners, and only then
 * calls table, which runs the whole request in process. Nothing goes through registration or
 * reports, so serve writes a node's descriptor, assignment and instance itself. The expected
 * values rest on the controller's default liveness and check rates and on a fixed clock.
 */
#include "garnock/controller/clusters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

// The routing table as a gateway reads it, as a list of rows (JSON text each).
std::vector<std::string> table(Controller& c) {
  // No CA is set, so the role check lets this request through without a client certificate.
  auto h = c.Handler();
  auto req = testing::inProcess("GET", "/v1/clusters", nullptr);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  EXPECT_EQ(w.status(), 200);
  std::vector<std::string> rows;
  auto doc = base::json::Parse(w.body());
  // An answer that is no JSON array comes back as one row holding the raw body, so a failed
  // comparison shows what was sent.
  if (!doc || !doc->is_array()) return {"<" + w.body() + ">"};
  for (const auto& row : *doc) rows.push_back(base::json::Canonical(row));
  return rows;
}

struct fleet {
  std::unique_ptr<Controller> c = NewController({});
  fleet() {
    // A frozen clock makes report ages exact to the nanosecond.
    c->Now = [] { return kNow; };
    CatalogModel chat;
    chat.Name = "chat";
    chat.Serves = {"chat-latest", "c"};
    chat.Quality = 3;
    chat.Ctx = 8192;
    chat.Stage = "eval";
    CatalogModel voice;
    voice.Name = "voice";
    voice.Role = "tts";
    c->Catalog = {chat, voice};
  }
  // A node serving `model` with a report `age` old.
  void serve(const std::string& id, const std::string& model, bool gpu, base::Duration age = {},
             std::function<void(Instance&, Assignment&)> f = nullptr) {
    Descriptor d;
    d.Node = id;
    // Only the last backend both is engine "e" and has status "ok", so the expected speed is 30;
    // 99 or 77 in a row would mean the engine or the status was ignored.
    d.Backends = {{.Engine = "ok-other", .Status = "ok", .Bench = BenchResult{.GenerateTokS = 99}},
                  {.Engine = "e", .Status = "fail", .Bench = BenchResult{.GenerateTokS = 77}},
                  {.Engine = "e", .Status = "ok", .Bench = BenchResult{.GenerateTokS = 30}}};
    c->nodes[id] = d;
    Assignment a{.Model = model, .Engine = "e", .GPU = gpu};
    Instance in{.Model = model, .Endpoint = "https://" + id, .Engine = "e", .GPU = gpu};
    // The hook changes the local copies before they are stored, so it can make the report and the
    // assignment differ.
    if (f) f(in, a);
    c->assigned[id] = a;
    c->instances[id] = {in, kNow - age};
  }
};

TEST(Clusters, RowsOfLiveEnginesOnly) {
  fleet f;
  EXPECT_TRUE(table(*f.c).empty()) << "no engines: the empty list";
  f.serve("cpu", "chat", false);
  // The default Liveness of 15 s is inclusive: a report aged exactly 15 s keeps its row, and one
  // nanosecond more loses it.
  f.serve("gpu", "chat", true, base::kSecond * 15);
  f.serve("stale", "chat", true, base::kSecond * 15 + base::kNanosecond);
  f.serve("worker", "chat", true, {}, [](Instance& in, Assignment& a) { in.Role = a.Role = "rpc"; });
  f.serve("quarantined", "chat", true);
  f.serve("draining", "chat", true);
  f.serve("head", "chat", true, {}, [](Instance&, Assignment& a) {
    a.Role = "head";
    a.Workers = {"worker"};
  });
  f.c->quarantined["quarantined"] = {};
  f.c->draining["draining"] = kNow;
  f.c->trust["cpu"] = "owned";
  const auto rows = table(*f.c);
  // Of seven nodes, "stale", "worker", "quarantined" and "draining" get no row.
  ASSERT_EQ(rows.size(), 3u);
  // This tail fits the "gpu" row only: in the head's row "split" falls between "speed" and "ctx",
  // and the text comparison makes key order count.
  const std::string chat = R"("check_rate":0.2,"speed":30,"ctx":8192,"serves":{"c":"chat","chat-latest":"chat"},)"
                           R"("quality":3,"stage":"eval"})";
  EXPECT_EQ(rows[0] + rows[1], R"({"name":"gpu/e","url":"https://gpu","region":"","tier":0,"node_id":"gpu",)"
                               R"("engine":"e","max_class":"public",)" + chat +
                                   R"({"name":"head/e","url":"https://head","region":"","tier":0,"node_id":"head",)"
                                   R"("engine":"e","max_class":"public","check_rate":0.2,"speed":30,"split":true,)"
                                   R"("ctx":8192,"serves":{"c":"chat","chat-latest":"chat"},"quality":3,"stage":"eval"})");
  EXPECT_EQ(rows[2], R"({"name":"cpu/e","url":"https://cpu","region":"","tier":1,"node_id":"cpu","engine":"e",)"
                     R"("max_class":"internal","trust":"owned","speed":30,"ctx":8192,)"
                     R"("serves":{"c":"chat","chat-latest":"chat"},"quality":3,"stage":"eval"})")
      << "an owned node is not spot-checked; CPU rows come after GPU rows";
}

TEST(Clusters, SpeedsCheckRatesOwnersKindsAndSearch) {
  fleet f;
  f.c->PlatformAccounts = {"plat-a", "plat-b"};
  f.serve("benched", "chat", true, {}, [](Instance& in, Assignment&) { in.Bench = ModelBench{120, 55, 4}; });
  // A generation speed of 0 discards the whole model bench: speed falls back to the backend's 30,
  // and prefill 120 and slots 4 are left out too.
  f.serve("zero-bench", "chat", true, {}, [](Instance& in, Assignment&) { in.Bench = ModelBench{120, 0, 4}; });
  f.serve("settled", "own-thing", true, {}, [](Instance& in, Assignment& a) { a.Embed = true; });
  f.serve("suspect", "voice", true);
  f.serve("search", "chat", true, {}, [](Instance& in, Assignment&) {
    in.Search = true;
    in.Relay = "relay-1";
  });
  // A clean count of 2000 is the boundary: 1999 still gives 0.2, 2000 gives 0.05.
  f.c->clean = {{"benched", 1999}, {"settled", 2000}, {"suspect", 5000}};
  f.c->suspects["suspect|likelihood"] = {};
  // An owner among PlatformAccounts widens to the whole platform list, so "benched" shows both
  // accounts though only "plat-b" owns it.
  f.c->owners = {{"benched", "plat-b"}, {"settled", "alice"}};
  std::map<std::string, nlohmann::ordered_json> byName;
  for (const std::string& row : table(*f.c)) {
    auto o = *base::json::Parse(row);
    byName[o["name"].get<std::string>()] = o;
  }
  // Five nodes give six rows, since "search" has one for its engine and one for web search.
  ASSERT_EQ(byName.size(), 6u);
  auto& benched = byName["benched/e"];
  EXPECT_EQ(benched["speed"], 55);
  EXPECT_EQ(benched["model_speed"], true);
  EXPECT_EQ(benched["prefill"], 120);
  EXPECT_EQ(benched["slots"], 4);
  EXPECT_EQ(benched["check_rate"], 0.2);
  EXPECT_EQ(benched["owners"], nlohmann::ordered_json({"plat-a", "plat-b"}));
  auto& zero = byName["zero-bench/e"];
  EXPECT_EQ(zero["speed"], 30);
  EXPECT_FALSE(zero.contains("model_speed") || zero.contains("prefill") || zero.contains("slots"));
  auto& settled = byName["settled/e"];
  EXPECT_EQ(settled["check_rate"], 0.05);
  EXPECT_EQ(settled["kind"], "embed");
  EXPECT_EQ(settled["owners"], nlohmann::ordered_json({"alice"}));
  EXPECT_FALSE(settled.contains("serves")) << "a model outside the catalog has no catalog fields";
  auto& suspect = byName["suspect/e"];
  EXPECT_EQ(suspect["check_rate"], 0.2) << "an open suspicion brings the new-node rate back";
  EXPECT_EQ(suspect["kind"], "tts");
  // The search row leaves out speed, serves and quality but keeps the model's ctx and stage.
  EXPECT_EQ(byName["search/e/search"].dump(),
            R"({"name":"search/e/search","url":"https://search/svc/search","region":"","tier":0,"node_id":"search",)"
            R"("engine":"search","relay":"relay-1","max_class":"public","check_rate":0.2,"ctx":8192,"kind":"search",)"
            R"("stage":"eval"})");
}

}  // namespace
}  // namespace garnock
