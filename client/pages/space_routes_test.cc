// The spaces', projects' and app packages' routes on a real page server over a temporary
// data folder.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"
#include "client/spaces/spaces.h"
#include "client/spaces/tapps.h"
#include "client/test_support/page_server_rig.h"

namespace client {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// 2026-12-19 12:00 UTC, a Saturday in every zone within eleven hours of UTC.
const base::Time kSaturday = base::Time::Unix(1797681600);

// Runs each test against a page server over a temporary data folder, with the clock held at a
// Saturday so schedules give fixed answers. The helpers send requests as the signed-in page does
// and unpack the JSON. A second gateway, speaking plain http on this computer, starts only when a
// test asks for it, since starting it also changes the settings.
class SpaceRoutes : public testing::PageServer {
 protected:
  void SetUp() override {
    // The base set-up comes first because it provides the server whose clock is replaced next.
    PageServer::SetUp();
    // The clock reads the member on each call, so a test that changes `now` moves the server's
    // time too.
    server->Now = [this] { return now; };
  }
  testing::Reply put(const std::string& path, const std::string& body) { return call("PUT", path, page(), body); }
  testing::Reply del(const std::string& path) { return call("DELETE", path, page()); }
  // For refusals only: an answer without an "error" text makes the conversion throw, which fails
  // the test.
  static std::string error(const testing::Reply& r) { return asJSON(r)["error"].get<std::string>(); }
  std::string data() { return tmp.Path("data"); }
  // Gives the whole answer, so callers pick "space" or "html" from it.
  json create(const json& body) {
    auto r = post("/api/spaces", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return asJSON(r);
  }
  // A plain-http gateway on this computer, made the settings' gateway.
  testing::Gateway& plainGateway() {
    // A port of zero means the gateway has not been started; later calls return the running one.
    if (!plain.child.port) {
      auto g = testing::StartPlainGateway();
      EXPECT_TRUE(g);
      plain = std::move(*g);
      EXPECT_TRUE(store->Update([&](Config& c) { c.Gateway = plain.url; }));
    }
    return plain;
  }
  // The requests this plain gateway received for one exact path, for checking both what was asked
  // and that nothing was.
  json plainSeen(const std::string& path) {
    json out = json::array();
    for (const auto& q : testing::Requests(plain)) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }
  base::Time now = kSaturday;
  testing::Gateway plain;
};

TEST_F(SpaceRoutes, IDRuleComesBeforeAnyFile) {
  // One id with the status and message expected for it.
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  // The two ends of the length rule: 2 and 49 characters are refused, while 3 and 48 pass it and
  // fail only because no such space exists. A 400 rather than a 404 shows that the id was judged
  // first.
  for (const Case& c : std::vector<Case>{{"ab", 400, "编号要有 3 到 48 个字符"},
                                         {std::string(49, 'a'), 400, "编号要有 3 到 48 个字符"},
                                         {"Abc", 400, "编号只能用小写字母、数字和减号"},
                                         {"abc", 404, "没有这个空间（可能已经删掉了）"},
                                         {std::string(48, 'a'), 404, "没有这个空间（可能已经删掉了）"}}) {
    auto r = put("/api/spaces/" + c.id + "/state", "{}");
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(error(r), c.error) << c.id;
  }
  // A traversal in the id never reaches a folder.
  auto r = get("/api/spaces/..%2F..%2Fdata");
  EXPECT_EQ(r.status, 400);
  // The folder is made by the first create, so its absence shows that none of the requests above
  // wrote there.
  EXPECT_FALSE(fs::exists(data() + "/spaces"));
}

TEST_F(SpaceRoutes, CreateReadUpdate) {
  // Only the template is given, so the other members show their defaults.
  json made = create({{"template", "kanban"}});
  json sp = made["space"];
  EXPECT_EQ(sp["name"], "我的空间");
  EXPECT_EQ(sp["icon"], "✦");
  EXPECT_EQ(sp["schedule"], "always");
  EXPECT_EQ(sp["template"], "kanban");
  EXPECT_FALSE(sp.contains("prompt"));
  const std::string id = sp["id"];
  // "spc-" and 12 characters make 16.
  EXPECT_TRUE(id.starts_with("spc-") && id.size() == 16) << id;
  EXPECT_NE(made["html"].get<std::string>().find("<h1>任务与项目看板 · 我的空间</h1>"), std::string::npos);
  // The first twelve characters pin the stored layout: an indent of two spaces, with "id" as the
  // first member.
  EXPECT_EQ(base::fs::ReadFile(data() + "/spaces/" + id + "/space.json")->substr(0, 12), "{\n  \"id\": \"s");

  // The schedule is matched with its case, so this falls back to the default.
  EXPECT_EQ(create({{"schedule", "Weekday"}})["space"]["schedule"], "always");
  // A page of white space counts as none, so the default page is built, with the name escaped in
  // its heading.
  EXPECT_NE(create({{"html", "   \n"}, {"name", "a<b>\"&"}})["html"].get<std::string>().find("<h1>a&lt;b&gt;&quot;&</h1>"),
            std::string::npos);
  // "&" stays as written: the heading shows the title's own ampersand.
  EXPECT_NE(create({{"name", "x&y"}})["html"].get<std::string>().find("<h1>x&y</h1>"), std::string::npos);
  // A page that has any text keeps its leading spaces.
  EXPECT_EQ(create({{"html", "  x"}})["html"], "  x");

  // Mixes values an update ignores (an unknown schedule, a blank name) with values it takes
  // (pinned, an empty page).
  auto up = put("/api/spaces/" + id, json{{"schedule", "monthly"}, {"name", "  "}, {"pinned", true}, {"html", ""}}.dump());
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(asJSON(up)["space"]["schedule"], "always");
  EXPECT_EQ(asJSON(up)["space"]["name"], "我的空间");
  EXPECT_EQ(asJSON(up)["space"]["pinned"], true);
  auto got = get("/api/spaces/" + id);
  // The empty page was stored, not skipped: "" differs from leaving the member out.
  EXPECT_EQ(asJSON(got)["html"], "");
  // The new schedule shows in the same answer: a weekend space is active on the fixture's
  // Saturday.
  EXPECT_EQ(asJSON(put("/api/spaces/" + id, R"({"schedule":"weekend"})"))["space"]["active_today"], true);
}

TEST_F(SpaceRoutes, PageAndStateLimits) {
  const std::string page(kSpacePageLimit, 'p');
  // Exactly at the limit is accepted; one more byte, below, is not.
  EXPECT_EQ(post("/api/spaces", {{"html", page}}).status, 200);
  auto big = post("/api/spaces", {{"html", page + "p"}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error(big), "空间页面超过了 512 KB 的上限");
  const std::string id = create(json::object())["space"]["id"];
  // The update applies the same page limit as the create.
  EXPECT_EQ(put("/api/spaces/" + id, json{{"html", page + "p"}}.dump()).status, 413);

  // Nothing has been saved yet, so this is the built-in answer and not a file.
  auto fresh = get("/api/spaces/" + id + "/state");
  EXPECT_EQ(fresh.body, R"({"state":{}})");
  EXPECT_EQ(fresh.header.Get("Content-Type"), "application/json");
  // The limit holds for the state as the bot sync writes it back, indented; the bytes put
  // are what is stored.
  auto stateOf = [](size_t fill) { return R"({"state":{"a":")" + std::string(fill, 'x') + "\"}}"; };
  // Each "x" adds one byte to the indented text, so the limit less the indented length of the
  // empty state is the number of letters that lands exactly on the limit.
  const size_t fill = kSpaceStateLimit - base::json::Indented(base::json::ParseLooseOrdered(stateOf(0)), "  ").size();
  const std::string state = stateOf(fill);
  EXPECT_EQ(put("/api/spaces/" + id + "/state", state).status, 200);
  EXPECT_EQ(get("/api/spaces/" + id + "/state").body, state);
  // Two ways over: one letter too many once indented, and a small document whose trailing spaces
  // make the raw body too long.
  for (const std::string& over : {stateOf(fill + 1), state + std::string(kSpaceStateLimit, ' ')}) {
    auto r = put("/api/spaces/" + id + "/state", over);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(error(r), "空间状态超过了 256 KB 的上限");
  }
  // A few KiB nested 997 levels deep is a megabyte indented: refused when put, so no sync
  // meets it.
  const std::string deep = R"({"state":{"d":)" + std::string(995, '[') + std::string(995, ']') + "}}";
  // The raw bytes are shown to fit, so the refusal below can come only from the indented size.
  ASSERT_LT(deep.size(), kSpaceStateLimit);
  auto nested = put("/api/spaces/" + id + "/state", deep);
  EXPECT_EQ(nested.status, 413);
  EXPECT_EQ(error(nested), "空间状态超过了 256 KB 的上限");
  // After three refusals, the state saved first is still there byte for byte.
  EXPECT_EQ(get("/api/spaces/" + id + "/state").body, state);
  auto list = put("/api/spaces/" + id + "/state", "[1,2]");
  EXPECT_EQ(list.status, 400);
  EXPECT_EQ(error(list), "空间状态要是一个 JSON 对象");
  // A folder without space.json is not a space, so a state may not be saved into it.
  ASSERT_TRUE(base::fs::MkdirAll(data() + "/spaces/bare"));
  EXPECT_EQ(error(put("/api/spaces/bare/state", "{}")), "没有这个空间（可能已经删掉了）");
}

TEST_F(SpaceRoutes, OverlappingStateWritesLeaveOneWholeBody) {
  const std::string id = create(json::object())["space"]["id"];
  std::vector<std::string> bodies;
  // Each body has its own number and its own letter repeated 20,000 times, so a file mixed from
  // two writes would match none of them.
  for (int i = 0; i < 20; ++i) bodies.push_back(json{{"state", {{"n", i}, {"pad", std::string(20000, char('a' + i))}}}}.dump());
  // Taken once before the threads start. They build their requests themselves instead of using
  // `call`, so they set the cookie and the header by hand.
  const std::string cookie = page()[0].second;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const auto& b : bodies) {
    // The body is copied into the thread; the rest is shared by reference, which holds because all
    // threads are joined before the test goes on.
    threads.emplace_back([&, b] {
      base::http::Client c;
      base::http::ClientRequest req;
      req.method = "PUT";
      req.url = "http://127.0.0.1:" + port + "/api/spaces/" + id + "/state";
      req.header.Set("Cookie", cookie);
      req.header.Set("X-Tamsel", "1");
      req.body = b;
      auto resp = c.Do(base::Background(), req);
      if (resp && resp->status() == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  const std::string stored = get("/api/spaces/" + id + "/state").body;
  // Any of the twenty may be the last to land, so the check is only that one body was stored
  // whole. It can compare bytes because the server stores the body as sent.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end());
  int files = 0;
  for (auto& e : fs::directory_iterator(data() + "/spaces/" + id)) {
    ++files;
    EXPECT_TRUE(e.path().filename() == "space.json" || e.path().filename() == "app.html" ||
                e.path().filename() == "state.json")
        << e.path();
  }
  // Only the space's three files remain, with nothing left over from the twenty writes.
  EXPECT_EQ(files, 3);
}

TEST_F(SpaceRoutes, ListOrderScheduleAndDelete) {
  // Writes records straight to disk, because the routes would stamp them with the fixture's clock
  // and the order could not be chosen.
  auto write = [&](const std::string& id, bool pinned, const std::string& updated, const std::string& schedule) {
    ASSERT_TRUE(base::fs::MkdirAll(data() + "/spaces/" + id));
    // Each record is stored with active_today true, so a false in the list can only have been
    // worked out anew.
    json rec{{"id", id}, {"name", id}, {"icon", "✦"}, {"pinned", pinned}, {"schedule", schedule},
             {"active_today", true}, {"created_at", updated}, {"updated_at", updated}};
    ASSERT_TRUE(base::fs::WriteAtomic(data() + "/spaces/" + id + "/space.json", rec.dump()));
  };
  write("old-pinned", true, "2026-01-01T00:00:00Z", "always");
  write("newer", false, "2026-06-01T00:00:00.5Z", "weekday");
  write("same-b", false, "2026-03-01T00:00:00Z", "weekend");
  write("same-a", false, "2026-03-01T00:00:00Z", "always");
  // A record with an empty id and one that is not valid JSON: both are passed over, and the list
  // still answers.
  ASSERT_TRUE(base::fs::MkdirAll(data() + "/spaces/blank"));
  ASSERT_TRUE(base::fs::WriteAtomic(data() + "/spaces/blank/space.json", R"({"id":""})"));
  ASSERT_TRUE(base::fs::MkdirAll(data() + "/spaces/broken"));
  ASSERT_TRUE(base::fs::WriteAtomic(data() + "/spaces/broken/space.json", "{"));
  auto list = asJSON(get("/api/spaces"))["spaces"];
  std::vector<std::string> ids;
  for (auto& s : list) ids.push_back(s["id"]);
  // The pinned space leads although it is the oldest, then the latest change; the two with equal
  // times are ordered by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"old-pinned", "newer", "same-a", "same-b"}));
  EXPECT_EQ(list[1]["active_today"], false);  // weekday, on a Saturday
  EXPECT_EQ(list[3]["active_today"], true);   // weekend

  // Deleting a space that never existed is a success, so a repeated delete does no harm.
  EXPECT_EQ(del("/api/spaces/not-there").body, "{\"ok\":true}\n");
  EXPECT_EQ(del("/api/spaces/newer").status, 200);
  EXPECT_FALSE(fs::exists(data() + "/spaces/newer"));
}

TEST_F(SpaceRoutes, FailedWritesAnswer500) {
  const std::string id = create(json::object())["space"]["id"];
  const std::string dir = data() + "/spaces/" + id;
  // A folder where the page belongs: no write can replace it, root's neither.
  ASSERT_TRUE(base::fs::Remove(dir + "/app.html"));
  // The folder has content, so a file cannot be renamed over it.
  ASSERT_TRUE(base::fs::MkdirAll(dir + "/app.html/keep"));
  auto up = put("/api/spaces/" + id, R"({"name":"new","html":"<p>x</p>"})");
  EXPECT_EQ(up.status, 500) << up.body;
  // The page is written before the record, so its failure leaves the old name in place.
  EXPECT_EQ(asJSON(get("/api/spaces/" + id))["space"]["name"], "我的空间");
  if (geteuid() == 0) return;  // root removes from read-only folders
  ASSERT_EQ(chmod((data() + "/spaces").c_str(), 0500), 0);
  EXPECT_EQ(del("/api/spaces/" + id).status, 500);
  chmod((data() + "/spaces").c_str(), 0700);
  EXPECT_TRUE(fs::exists(dir + "/space.json"));
}

TEST_F(SpaceRoutes, BotSyncFromBodyAndGateway) {
  // The linked agent becomes the filter for syncs whose body names none.
  const std::string id = create({{"template", "briefing"}, {"linked_bot_id", "bot-1"}})["space"]["id"];
  const std::string sync = "/api/spaces/" + id + "/sync-bot";
  // No key and no briefings: nothing is asked, the sync time is still written.
  auto empty = call("POST", sync, page(), "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(asJSON(empty)["synced"], 0);
  EXPECT_TRUE(asJSON(empty)["state"].contains("last_bot_sync"));
  // Without a key the gateway is left alone, even though there were no briefings to work with.
  EXPECT_TRUE(seen("/hive/v1/briefings").empty());

  json first = asJSON(post(sync, {{"briefings", json::array({
                                      {{"id", "a"}, {"title", "A"}, {"summary", "B"}},
                                      {{"id", "b"}, {"summary", " B "}, {"bot_id", "bot-1"}},
                                      {{"id", "c"}, {"title", "C"}, {"bot_id", "bot-2"}},  // another agent
                                      {{"id", "d"}},                                        // no text
                                      {{"title", "no id"}},
                                  })}}));
  // Counts "a" (no agent named), "b" (the linked agent) and the one without an id; "c" belongs to
  // another agent and "d" has no text.
  EXPECT_EQ(first["synced"], 3);
  std::vector<std::string> texts;
  for (auto& it : first["state"]["items"]) texts.push_back(it["text"]);
  // New items go to the front one by one, so the last briefing comes first. Titles and summaries
  // are trimmed, and joined by a dash only when both exist.
  EXPECT_EQ(texts, (std::vector<std::string>{"[Bot] no id", "[Bot] B", "[Bot] A — B"}));

  // "any" lifts the linked agent's filter, so "c" now gets in. "a" is known from the first sync,
  // and "e" is taken once although it comes twice.
  json again = asJSON(post(sync, {{"bot_id", "any"}, {"briefings", json::array({
                                                          {{"id", "a"}, {"title", "A"}},
                                                          {{"id", "c"}, {"title", "C"}, {"bot_id", "bot-2"}},
                                                          {{"id", "e"}, {"title", "E1"}},
                                                          {{"id", "e"}, {"title", "E2"}},
                                                          {{"title", "no id"}},
                                                      })}}));
  // "c", the first "e" and the briefing without an id, which cannot be recognised and is added
  // again.
  EXPECT_EQ(again["synced"], 3);
  texts.clear();
  for (auto& it : again["state"]["items"]) texts.push_back(it["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"[Bot] no id", "[Bot] E1", "[Bot] C", "[Bot] no id", "[Bot] B",
                                             "[Bot] A — B"}));

  // With a key, the gateway's briefings come with it.
  auto& gw = plainGateway();
  // The body below is empty, so the key is what makes the server ask the gateway.
  ASSERT_TRUE(store->SetKey("key-1"));
  // The answer uses "items" and has no "briefings", so this also covers the second name the reader
  // accepts.
  testing::Script(gw, {{"path", "/hive/v1/briefings"},
                       {"status", 200},
                       {"body", json{{"items", json::array({{{"id", "g1"}, {"title", "G"}, {"bot_id", "bot-1"}}})}}.dump()}});
  json fetched = asJSON(call("POST", sync, page(), ""));
  EXPECT_EQ(fetched["synced"], 1);
  auto asked = plainSeen("/hive/v1/briefings");
  // One sync makes one request, and the earlier syncs made none.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["header"]["Authorization"], "Bearer key-1");
}

TEST_F(SpaceRoutes, BotSyncStateShapesAndLimit) {
  const std::string id = create(json::object())["space"]["id"];
  const std::string path = data() + "/spaces/" + id + "/state.json";
  // A stored state that is a list and not an object is replaced by a fresh object, not refused.
  ASSERT_TRUE(base::fs::WriteAtomic(path, "[1,2]"));
  auto r = post("/api/spaces/" + id + "/sync-bot", {{"briefings", json::array({{{"title", "T"}}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(*base::fs::ReadFile(path))["state"]["items"].size(), 1u);

  // 255,000 characters fit within 256 KB (262,144 bytes); the 10,000 synced below bring it to over
  // 265,000.
  const std::string before = json{{"state", {{"items", json::array({{{"text", std::string(255000, 'x')}}})}}}}.dump();
  ASSERT_TRUE(base::fs::WriteAtomic(path, before));
  auto big = post("/api/spaces/" + id + "/sync-bot", {{"briefings", json::array({{{"title", std::string(10000, 'y')}}})}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error(big), "同步来的空间状态超过了 256 KB 的上限");
  // The size is checked before the write, so the file is the same to the byte, its compact layout
  // included.
  EXPECT_EQ(*base::fs::ReadFile(path), before);
}

TEST_F(SpaceRoutes, WorkImport) {
  auto& gw = plainGateway();
  auto given = post("/api/spaces/import-work", {{"work_id", "My_Work.v2"}, {"html", "<p>given</p>"}});
  ASSERT_EQ(given.status, 201) << given.body;
  // Capitals are lowered, and "_" and "." become "-".
  EXPECT_EQ(asJSON(given)["space"]["id"], "spc-my-work-v2");
  EXPECT_EQ(asJSON(given)["space"]["template"], "works-clone");
  EXPECT_EQ(asJSON(get("/api/spaces/spc-my-work-v2"))["html"], "<p>given</p>");
  // "spc-" and 60 letters make 64 characters, which are cut to 40.
  EXPECT_EQ(asJSON(post("/api/spaces/import-work", {{"work_id", std::string(60, 'w')}, {"html", "x"}}))["space"]["id"].get<std::string>().size(), 40u);
  // A slash is not mapped to anything, so the id rule refuses the result.
  EXPECT_EQ(error(post("/api/spaces/import-work", {{"work_id", "a/b"}, {"html", "x"}})), "编号只能用小写字母、数字和减号");
  // With the page in the body there is nothing to fetch. The path has the work's id as given,
  // which is how it would have been asked for.
  EXPECT_TRUE(plainSeen("/works/My_Work.v2.html").empty());

  testing::Script(gw, {{"path", "/works/w1.html"}, {"status", 200}, {"body", "<p>fetched</p>"}});
  ASSERT_EQ(post("/api/spaces/import-work", {{"work_id", "w1"}}).status, 201);
  EXPECT_EQ(asJSON(get("/api/spaces/spc-w1"))["html"], "<p>fetched</p>");
  // Again: the record and page are replaced, the state stays.
  ASSERT_EQ(put("/api/spaces/spc-w1/state", R"({"state":{"k":1}})").status, 200);
  testing::Script(gw, {{"path", "/works/w1.html"}, {"status", 200}, {"body", "<p>second</p>"}});
  ASSERT_EQ(post("/api/spaces/import-work", {{"work_id", "w1"}, {"name", "N"}}).status, 201);
  EXPECT_EQ(asJSON(get("/api/spaces/spc-w1"))["html"], "<p>second</p>");
  // The second import rewrote the record and page but did not touch the state file.
  EXPECT_EQ(get("/api/spaces/spc-w1/state").body, R"({"state":{"k":1}})");

  testing::Script(gw, {{"path", "/works/gone.html"}, {"status", 404}, {"body", "no"}});
  auto missing = post("/api/spaces/import-work", {{"work_id", "gone"}});
  // The gateway's 404 becomes a 502: the request was fine, but the page could not be had.
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error(missing), "没能取回这个作品的页面");
  // One byte over the limit, which the server notices because it reads that far and no further.
  testing::Script(gw, {{"path", "/works/huge.html"}, {"status", 200}, {"body", std::string(kSpacePageLimit + 1, 'h')}});
  auto huge = post("/api/spaces/import-work", {{"work_id", "huge"}});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(error(huge), "作品页面超过了 512 KB 的上限");
  EXPECT_EQ(error(post("/api/spaces/import-work", {{"html", "x"}})), "缺少作品编号（work_id）");

  // A work named like one of the user's own spaces leaves that space alone.
  const std::string own = create({{"name", "mine"}})["space"]["id"];
  // Dropping "spc-" gives a work id that the import turns back into this very space's id.
  const std::string work = own.substr(4);
  auto clash = post("/api/spaces/import-work", {{"work_id", work}, {"html", "<p>other</p>"}});
  // The space was not made by an import, so it is not replaced, whatever page is offered.
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(error(clash), "已经有一个同样编号的空间了");
  EXPECT_EQ(asJSON(get("/api/spaces/" + own))["space"]["name"], "mine");
}

TEST_F(SpaceRoutes, Projects) {
  auto made = post("/api/projects", json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  json p = asJSON(made)["project"];
  EXPECT_EQ(p["name"], "新项目");
  const std::string id = p["id"];
  EXPECT_TRUE(id.starts_with("prj-") && id.size() == 16);
  // Empty optional members are left out of the record altogether.
  EXPECT_FALSE(p.contains("instructions") || p.contains("notes") || p.contains("routines"));

  json full = asJSON(put("/api/projects/" + id,
                         json{{"instructions", " be brief "}, {"routines", json::array({{{"id", "r1"}, {"x", 1}}})}}.dump()))["project"];
  EXPECT_EQ(full["instructions"], "be brief");
  // The routines are kept as sent, including members the server does not know.
  EXPECT_EQ(full["routines"], json::array({{{"id", "r1"}, {"x", 1}}}));
  // A blank name changes nothing, while an empty text and an empty list clear their members.
  json cleared = asJSON(put("/api/projects/" + id, R"({"name":"  ","instructions":"","routines":[]})"))["project"];
  EXPECT_EQ(cleared["name"], "新项目");
  EXPECT_FALSE(cleared.contains("instructions") || cleared.contains("routines"));
  EXPECT_EQ(error(put("/api/projects/prj-missing", "{}")), "没有这个项目（可能已经删掉了）");

  // Two of one instant list by id; stray files and folders are not projects.
  const std::string dir = data() + "/projects/";
  // Both carry a time in 2030, later than the fixture's clock, so they come before the project
  // made through the route.
  for (const char* other : {"aaa", "zzz"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(dir + other + ".json",
                                      json{{"id", other}, {"name", other}, {"updated_at", "2030-01-01T00:00:00Z"}}.dump()));
  }
  // Each of these three fails a different check: the file's ending, being a folder, and the empty
  // id.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "notes.txt", R"({"id":"notes"})"));
  ASSERT_TRUE(base::fs::MkdirAll(dir + "old.json"));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "blank.json", R"({"id":""})"));
  std::vector<std::string> ids;
  auto listed = get("/api/projects");
  json projects = asJSON(listed)["projects"];
  for (auto& q : projects) ids.push_back(q["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"aaa", "zzz", id})) << listed.body;

  // Three characters satisfy the length rule, so it is the capitals that are refused.
  EXPECT_EQ(error(del("/api/projects/ABC")), "编号只能用小写字母、数字和减号");
  EXPECT_EQ(del("/api/projects/prj-missing").body, "{\"ok\":true}\n");
  EXPECT_EQ(del("/api/projects/" + id).status, 200);
  EXPECT_FALSE(fs::exists(dir + id + ".json"));
}

// Borrows a built-in app's manifest and changes only its id, which gives tests a complete manifest
// without spelling one out. It is null if that app leaves the table.
json manifest(const std::string& id) {
  for (const auto& a : builtinTApps()) {
    if (a.Manifest.ID == "notebook-podcast-studio") {
      json m = a.Manifest.ToJSON();
      m["id"] = id;
      return m;
    }
  }
  return nullptr;
}

TEST_F(SpaceRoutes, AppsListInstallRemove) {
  json fresh = asJSON(get("/api/apps"))["apps"];
  ASSERT_EQ(fresh.size(), 14u);
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(fresh[i]["builtin"], true);
    EXPECT_EQ(fresh[i]["installed_at"], "2026-12-04T00:00:00Z");
    if (i) {
      // Strictly less, so this checks both that the built-in apps are sorted and that no id
      // appears twice.
      EXPECT_LT(fresh[i - 1]["manifest"]["id"].get<std::string>(), fresh[i]["manifest"]["id"].get<std::string>());
    }
  }
  // The page is blank, so the server has to build one from the manifest; its heading is checked
  // below.
  auto ins = post("/api/apps/install", {{"manifest", manifest("tembra-store")}, {"html", "   "}});
  ASSERT_EQ(ins.status, 201) << ins.body;
  json apps = asJSON(get("/api/apps"))["apps"];
  // The installed app takes the place of the built-in one with the same id, so the count stays at
  // 14.
  EXPECT_EQ(apps.size(), 14u);
  EXPECT_EQ(apps[0]["manifest"]["id"], "tembra-store");
  EXPECT_EQ(apps[0]["builtin"], false);
  EXPECT_NE(base::fs::ReadFile(data() + "/apps/tembra-store/ui/index.html")->find("<h1>智研播客台 · 私有知识库与双人播客</h1>"),
            std::string::npos);
  EXPECT_EQ(del("/api/apps/tembra-store").status, 200);
  // With the installed copy removed, the first row is a built-in app again.
  EXPECT_EQ(asJSON(get("/api/apps"))["apps"][0]["builtin"], true);

  // Of two folders with one id, the later name wins.
  for (const char* folder : {"a-first", "b-second"}) {
    // The folder names differ from the id in the manifest, so two folders claim the same app.
    json m = manifest("dup-app");
    m["version"] = folder[0] == 'a' ? "1.0.0" : "2.0.0";
    ASSERT_TRUE(base::fs::MkdirAll(data() + "/apps/" + folder));
    ASSERT_TRUE(base::fs::WriteAtomic(data() + "/apps/" + folder + "/tapp.json", m.dump()));
  }
  apps = asJSON(get("/api/apps"))["apps"];
  EXPECT_EQ(apps[0]["manifest"]["version"], "2.0.0");
  // The 14 built-in apps and one row for "dup-app", not two.
  EXPECT_EQ(apps.size(), 15u);

  // Exactly at the limit is accepted; the next request, one byte longer, is refused.
  EXPECT_EQ(post("/api/apps/install", {{"manifest", manifest("big-app")}, {"html", std::string(kTAppPageLimit, 'h')}}).status, 201);
  auto big = post("/api/apps/install", {{"manifest", manifest("big-app")}, {"html", std::string(kTAppPageLimit + 1, 'h')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(error(big), "应用页面超过了 512 KB 的上限");
  EXPECT_EQ(error(post("/api/apps/install", json::array())), "请求的内容读不懂（格式不对或太长）");
  // Only the first 14 characters are compared, the length of "invalid app id"; the rest of the
  // message is not pinned.
  EXPECT_EQ(error(post("/api/apps/install", {{"manifest", manifest("../x")}})).substr(0, 14), "invalid app id");

  // "AB" breaks both rules, and the answer shows that the length is judged before the characters.
  EXPECT_EQ(error(del("/api/apps/AB")), "编号要有 3 到 48 个字符");
  EXPECT_EQ(error(del("/api/apps/Abc")), "编号只能用小写字母、数字和减号");
  auto bad = get("/api/apps/Abc/ui");
  EXPECT_EQ(bad.status, 400);
  // This route answers in plain text, unlike the JSON errors of the other app routes.
  EXPECT_EQ(bad.body, "invalid app id\n");
}

// Bodies and a stored state nested past what the readers take never reach code that walks
// them a call a level: each is refused, nothing is stored, and the server answers on.
TEST_F(SpaceRoutes, DeepBodiesAndStoredStateAreRefused) {
  const std::string id = create(json::object())["space"]["id"];
  const std::string statePath = data() + "/spaces/" + id + "/state.json";
  const std::string sync = "/api/spaces/" + id + "/sync-bot";
  // nested(2) gives "[[]]".
  auto nested = [](int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); };
  // Splices the member in as text, so the deep part is never built as a JSON value in the test
  // itself. An empty object with "state" and "[]" gives {"state":[]}; a non-empty one gets a comma
  // first.
  auto withMember = [](json outer, const std::string& key, const std::string& inner) {
    std::string text = outer.dump();
    return text.substr(0, text.size() - 1) + (outer.empty() ? "\"" : ",\"") + key + "\":" + inner + "}";
  };
  const std::string deep = nested(30000);
  const int bound = base::json::kLooseDepth;
  // The outer object and "state" are two levels, so bound - 2 arrays reach the bound exactly. A
  // briefing's "x" sits under three, hence bound - 3 there.
  const std::string boundState = R"({"state":{"items":)" + nested(bound - 2) + "}}";
  // One request with the status it must get and, for a refusal, the message.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // empty: a success
  };
  // The order matters: the last sync follows the refused state and shows that the file is still
  // one it can read and write.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/apps/install", withMember({{"html", ""}}, "manifest", withMember(manifest("deep-app"), "x", deep)),
            400, "请求的内容读不懂（格式不对或太长）"},
           {"PUT", "/api/spaces/" + id + "/state", withMember(json::object(), "state", deep), 400, "空间状态要是一个 JSON 对象"},
           {"POST", "/api/spaces/import-work", withMember({{"work_id", "w"}, {"html", "x"}}, "x", deep), 400, "请求的内容读不懂（格式不对或太长）"},
           // An unreadable sync body counts as none.
           {"POST", sync, withMember(json::object(), "briefings", deep), 200, ""},
           // At the bound every reader takes them.
           {"POST", "/api/apps/install", withMember({{"html", ""}}, "manifest", withMember(manifest("bound-app"), "x", nested(bound - 2))),
            201, ""},
           {"POST", sync, withMember(json::object(), "briefings", "[{\"title\":\"T\",\"x\":" + nested(bound - 3) + "}]"), 200, ""},
           // Laid out with two spaces a level, as the sync writes it back, the state at the
           // bound outgrows the file's limit: refused when put, so the sync goes on working.
           {"PUT", "/api/spaces/" + id + "/state", boundState, 413, "空间状态超过了 256 KB 的上限"},
           {"POST", sync, "", 200, ""},
       }) {
    auto r = call(c.method, c.path, page(), c.body);
    // Only the start of the body is printed, since an answer here can be very long.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body.substr(0, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(asJSON(r).value("error", ""), c.error) << c.path;
    }
  }
  // The refused install and import left no folder behind, and the state file holds none of the
  // deep arrays.
  EXPECT_FALSE(fs::exists(data() + "/apps/deep-app"));
  EXPECT_FALSE(fs::exists(data() + "/spaces/spc-w"));
  EXPECT_EQ(base::fs::ReadFile(statePath)->find("[[["), std::string::npos);

  // A state stored this deep before its writes were bounded is refused by the sync and kept.
  const std::string stored = R"({"state":{"items":)" + deep + "}}";
  // Written straight to disk, because the PUT route would refuse it.
  ASSERT_TRUE(base::fs::WriteAtomic(statePath, stored));
  auto refused = post(sync, {{"briefings", json::array({{{"title", "T"}}})}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(asJSON(refused).value("error", ""), "空间的状态文件 state.json 坏了：嵌套超过了 1000 层");
  EXPECT_EQ(*base::fs::ReadFile(statePath), stored);
  // Reading the state sends the stored bytes without parsing them, so even this one can be
  // fetched.
  EXPECT_EQ(get("/api/spaces/" + id + "/state").body, stored);
  // A plain request at the end shows that the server is still running.
  EXPECT_EQ(get("/api/spaces").status, 200);
}

TEST_F(SpaceRoutes, AppPages) {
  // This app is in the built-in table but has no page of its own to show.
  EXPECT_EQ(get("/api/apps/tembra-chat-voice/ui").status, 404);
  auto committee = get("/api/apps/quant-research-committee/ui");
  ASSERT_EQ(committee.status, 200);
  EXPECT_EQ(committee.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(committee.header.Get("Content-Security-Policy"),
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
            "connect-src 'self'; media-src blob: data:;");
  EXPECT_NE(committee.body.find("召开四阶段投委审议"), std::string::npos);
  // The flag is written into the page's script and differs from app to app; the podcast app below
  // has it true.
  EXPECT_NE(committee.body.find("\"has_audio\":false"), std::string::npos);
  EXPECT_NE(get("/api/apps/notebook-podcast-studio/ui").body.find("\"has_audio\":true"), std::string::npos);
  EXPECT_NE(get("/api/apps/cn-smart-shopper/ui").body.find("<h1>智购比价空间 · 全平台智购助手</h1>"), std::string::npos);
  EXPECT_NE(get("/api/apps/daily-chief-of-staff/ui").body.find("每日简报板 · 每日幕僚长简报台"), std::string::npos);

  ASSERT_EQ(post("/api/apps/install", {{"manifest", manifest("own-app")}, {"html", "<p>own</p>"}}).status, 201);
  auto own = get("/api/apps/own-app/ui");
  // An installed app's page is sent exactly as it was installed.
  EXPECT_EQ(own.body, "<p>own</p>");
  // An installed page also gets a sandbox in its policy, which lets its scripts run but keeps it
  // apart from the server's own origin.
  EXPECT_NE(own.header.Get("Content-Security-Policy").find("sandbox allow-scripts"), std::string::npos);
}

TEST(FlagshipPage, SpecTextCannotEndTheScript) {
  // Puts "</script>", tags, a quote and an ampersand into the spec's texts, which end up both in
  // the markup and inside the page's script.
  flagshipTAppSpec spec{"x", "<i>", "T</script><b>'&", "s", "#fff", "p", "a", "</script><script>alert(1)</script>", {}, false};
  std::string page = flagshipPage(spec);
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
  // Inside the script the slash is escaped: "<\/script>" means the same to JavaScript, but does
  // not end the element for the HTML parser.
  EXPECT_NE(page.find("<\\/script><script>alert(1)<\\/script>"), std::string::npos);
  // In the markup the same characters are written as entities, the apostrophe as &#39;.
  EXPECT_NE(page.find("<title>T&lt;/script&gt;&lt;b&gt;&#39;&amp;</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"icon\">&lt;i&gt;</div>"), std::string::npos);
}

TEST(BuiltinTApps, RowsInTableOrder) {
  auto rows = builtinTApps();
  ASSERT_EQ(rows.size(), 14u);
  // The table keeps its own order, unlike the app list, which comes sorted by id.
  EXPECT_EQ(rows[0].Manifest.ID, "tembra-chat-voice");
  EXPECT_EQ(rows[13].Manifest.ID, "appsec-proof-auditor");
  // The summary has to match what the manifest's permissions give, so the two cannot drift apart.
  EXPECT_EQ(rows[0].PermissionSummary, agent::SummarizePermissions(rows[0].Manifest));
  EXPECT_EQ(rows[10].PermissionSummary, (std::vector<std::string>{"仅读取用户选中文档", "允许调用 Qwen3-TTS 语音合成"}));
  EXPECT_EQ(rows[4].Manifest.Permissions.NetworkDomains.size(), 4u);
  EXPECT_EQ(rows[11].Manifest.Brain.DAGSteps.size(), 4u);
}

}  // namespace
}  // namespace client
