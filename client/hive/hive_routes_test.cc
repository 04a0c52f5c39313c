// The "/api/hive/" routes on a real server on 127.0.0.1, over a data folder signed in to the
// gateway stand-in, with agents run by the built core as the client runs them.
#include "client/hive/hive_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/fs_root.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "client/agents/hive_rig_test.h"
#include "client/vm/rootfs_setup.h"

namespace client {
namespace {

using hiverig::ctx;
using hiverig::Hive;
using hiverig::json;

struct Reply {
  int status = 0;
  std::string body;
  base::http::Header header;
  json j() const { return json::parse(body, nullptr, false); }
};

int agentFolders(Hive& h) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(h.dir.Path("hive/agents"), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

struct Routes {
  explicit Routes(Hive& h) : srv([this](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); }) {
    const HiveRoutes routes{.store = *h.store};
    registerHiveAgentRoutes(routes, mux);
    registerHiveWorkRoutes(routes, mux);
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    base = "http://127.0.0.1:" + std::to_string(srv.port());
  }
  ~Routes() { (void)srv.Shutdown(base::kSecond * 5); }

  Reply call(const std::string& method, const std::string& path, std::string body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.body = std::move(body);
    auto resp = http.Do(ctx(), std::move(req));
    if (!resp) return {.status = -1, .body = resp.error().message(), .header = {}};
    return {.status = resp->status(), .body = resp->ReadAll().value_or("<unread>"), .header = resp->header()};
  }

  base::http::Mux mux;
  base::http::Server srv;
  base::http::Client http;
  std::string base;
};

// The main road: an agent started from the pages runs in gVisor (the runsc stand-in on
// PATH, over a root file system fixture), and its files come back through the file routes.
TEST(HiveRoutes, StartsAnAgentAndServesItsFiles) {
  Hive h;
  Routes api(h);
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive/rootfs/etc")));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive/rootfs/etc/hive-release"), "hive-rootfs 2026.11.27 amd64\n"));
  hiverig::PathWith path(true);

  Reply none = api.call("GET", "/api/hive/agents");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"agents\":[]}\n");

  // A body that is not JSON is refused before anything is made.
  Reply bad = api.call("POST", "/api/hive/agents", "task=写个文件");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.j(), json::parse(R"({"error":{"message":"请求的内容读不懂（格式不对或太长）"}})"));
  EXPECT_EQ(agentFolders(h), 0);

  h.script({hiverig::shell("mkdir -p output && printf report > output/r.txt && printf x > notes.txt"),
            hiverig::say("好了")});
  Reply started = api.call("POST", "/api/hive/agents", R"({"task":"写个文件","unsafe":true,"extra":1})");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = started.j()["id"];
  EXPECT_EQ(started.j()["cell"], "gvisor") << "the pages never run an agent without isolation";
  ASSERT_EQ(h.waitExit(id).code, 0) << h.read(h.agentFile(id, "executor.log"));

  Reply st = api.call("GET", "/api/hive/agents/" + id);
  EXPECT_EQ(st.j()["state"], "done") << st.body;
  EXPECT_EQ(api.call("GET", "/api/hive/agents").j()["agents"][0]["id"], id);

  json files = api.call("GET", "/api/hive/agents/" + id + "/files").j()["files"];
  ASSERT_GE(files.size(), 2u) << files;
  EXPECT_EQ(files[0]["path"], "output/r.txt");

  Reply file = api.call("GET", "/api/hive/agents/" + id + "/files/output/r.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "report");
  EXPECT_EQ(file.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.header.Get("Content-Disposition"), "attachment");
  EXPECT_EQ(file.header.Get("Content-Length"), "6");
  EXPECT_EQ(api.call("GET", "/api/hive/agents/" + id + "/files/gone.txt").j()["error"]["code"], "not_found");

  // The hosts of the run only when asked for with exactly "hosts".
  EXPECT_FALSE(api.call("GET", "/api/hive/agents/" + id + "/panel?expand=Hosts").j().contains("hosts"));
  EXPECT_FALSE(api.call("GET", "/api/hive/agents/" + id + "/panel?expand=hosts").j()["hosts"].empty());

  Reply put = api.call("PUT", "/api/hive/agents/" + id + "/files/notes/big.bin", std::string(4194304, 'a'));
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"ok\":true}\n");
  EXPECT_EQ(base::fs::ReadFile(h.agentFile(id, "workspace/notes/big.bin"))->size(), 4194304u);
  // Too big is settled before the agent is looked at: an unknown agent gets the same 413.
  for (const std::string& who : {id, std::string("agent-000000000000")}) {
    Reply big = api.call("PUT", "/api/hive/agents/" + who + "/files/notes/big2.bin", std::string(4194305, 'a'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, R"({"error":{"code":"too_large","message":"文件超过 4 MB 限制。","message_en":"File exceeds 4 MiB limit."}})"
                        "\n");
  }
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "workspace/notes/big2.bin")));

  Reply sent = api.call("POST", "/api/hive/agents/" + id + "/messages", R"({"text":" 先别删 "})");
  EXPECT_EQ(sent.status, 201);
  EXPECT_EQ(sent.j()["text"], "先别删");
  EXPECT_EQ(api.call("GET", "/api/hive/agents/" + id + "/messages").j()["messages"].size(), 1u);
}

TEST(HiveRoutes, FixedListsAndRefusals) {
  Hive h;
  Routes api(h);
  EXPECT_EQ(api.call("GET", "/api/hive/templates").j(),
            json::parse(R"({"templates":["convert_document","general","organize_photos","summarize_table","write_letter"]})"));
  json teams = api.call("GET", "/api/hive/team-templates").j()["templates"];
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[0]["id"], "deep-research-team");
  EXPECT_EQ(teams[1]["id"], "dev-qa-team");
  EXPECT_EQ(teams[2]["id"], "daily-intel-team");
  EXPECT_EQ(teams[1]["steps"][0], json::parse(R"({"id":"architect","role":"架构拆解 Bot",
      "description":"阅读代码库并输出精确改动计划与边界用例","model_tier":"frontier"})"));
  EXPECT_EQ(teams[1]["steps"][2]["depends_on"], json::parse(R"(["coder"])"));
  EXPECT_EQ(teams[1]["steps"][2]["requires_approval"], true);
  EXPECT_EQ(api.call("GET", "/api/hive/sync/peers").body, "{\"peers\":[]}\n");

  Reply est = api.call("POST", "/api/hive/estimate", R"({"task":"整理","max_credits":0.7})");
  EXPECT_EQ(est.status, 200) << est.body;
  EXPECT_EQ(est.j()["max_credits"], 0.7);

  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string code;  // empty: the reader's refusal
  };
  const std::vector<Case> cases = {
      {"POST", "/api/hive/agents", R"({"task":"   "})", 400, "no_task"},
      {"POST", "/api/hive/estimate", R"({"task":"x","template":"nope"})", 400, "no_template"},
      {"POST", "/api/hive/agents", R"({"task":"x","max_steps":"3"})", 400, ""},
      {"POST", "/api/hive/estimate", R"({"task":"x","wake_minutes":2.5})", 400, ""},
      {"POST", "/api/hive/estimate", R"({"task":"x","max_tokens":18446744073709551615})", 400, ""},
      {"POST", "/api/hive/agents", "", 400, ""},
      {"GET", "/api/hive/agents/agent-000000000000", "", 404, "not_found"},
      {"GET", "/api/hive/agents/nope", "", 400, "bad_id"},
      {"POST", "/api/hive/agents/agent-000000000000/resolve", R"({"decision":"maybe"})", 400, "bad_decision"},
      {"POST", "/api/hive/agents/agent-000000000000/messages", R"({"text":"hi"})", 404, "not_found"},
      {"POST", "/api/hive/agents/agent-000000000000/files?name=a.txt", "x", 404, "not_found"},
      {"POST", "/api/hive/agents/agent-000000000000/sync", "", 400, ""},
  };
  for (const Case& c : cases) {
    Reply r = api.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    if (c.code.empty()) {
      EXPECT_EQ(r.j()["error"]["message"], "请求的内容读不懂（格式不对或太长）") << c.path << " " << c.body;
    } else {
      EXPECT_EQ(r.j()["error"]["code"], c.code) << c.path << " " << c.body << ": " << r.body;
    }
  }
  EXPECT_EQ(agentFolders(h), 0);
}

// A file the person puts into a new agent arrives as its input; the name is the first
// "name" value.
TEST(HiveRoutes, UploadsAnInputFile) {
  Hive h;
  Routes api(h);
  auto made = HiveNew(*h.store, {.Task = "整理", .Unsafe = true});
  ASSERT_TRUE(made) << made.error().message();
  Reply up = api.call("POST", "/api/hive/agents/" + made->ID + "/files?name=%E7%85%A7%E7%89%87.txt&name=b.txt", "pic");
  EXPECT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(up.body, "{\"ok\":true}\n");
  EXPECT_EQ(h.read(h.agentFile(made->ID, "workspace/input/照片.txt")), "pic");
  EXPECT_FALSE(base::fs::Exists(h.agentFile(made->ID, "workspace/input/b.txt")));
}

// The file routes' refusals are the person's to mend: 400 with a message in each language,
// also for a path that a link in the workspace would lead elsewhere.
TEST(HiveRoutes, FileRefusalsSayWhyInBothLanguages) {
  Hive h;
  Routes api(h);
  auto made = HiveNew(*h.store, {.Task = "整理", .Unsafe = true});
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->ID;
  base::fs::TempDir outside;
  ASSERT_TRUE(base::fs::WriteAtomic(outside.Path("kept.txt"), "outside"));
  ASSERT_TRUE(base::fs::MkdirAll(h.agentFile(id, "workspace/input")));
  ASSERT_EQ(::symlink(outside.path().c_str(), h.agentFile(id, "workspace/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path("kept.txt").c_str(), h.agentFile(id, "workspace/kept.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path("in.txt").c_str(), h.agentFile(id, "workspace/input/in.txt").c_str()), 0);

  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message, english;
  };
  const std::string files = "/api/hive/agents/" + id + "/files";
  const std::vector<Case> cases = {
      {"PUT", files + "/out/f.txt", "x", 400, "bad_id", "文件路径不合法。", "Invalid file path."},
      {"PUT", files + "/out/sub/f.txt", "x", 400, "bad_id", "文件路径不合法。", "Invalid file path."},
      {"PUT", files + "/kept.txt", "x", 400, "bad_id", "文件路径不合法。", "Invalid file path."},
      {"PUT", files + "/input/in.txt", "x", 400, "bad_id", "文件路径不合法。", "Invalid file path."},
      {"POST", files + "?name=in.txt", "x", 400, "bad_id", "文件路径不合法。", "Invalid file path."},
      {"GET", files + "/out/kept.txt", "", 400, "bad_name", "这不是可以直接取出的文件。",
       "This is not a file that can be taken out."},
      {"POST", files + "?name=a%2Fb", "x", 400, "bad_name", "文件名不对（只能是一个文件名，不能带文件夹）。",
       "Invalid file name (one file name only, without folders)."},
  };
  // Kernels without openat2 walk the path and meet the link on the way instead.
  for (bool walk : {false, true}) {
    base::fs::ForceRootWalk(walk);
    for (const Case& c : cases) {
      Reply r = api.call(c.method, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " walk " << walk << ": " << r.body;
      EXPECT_EQ(r.j(), (json{{"error", {{"code", c.code}, {"message", c.message}, {"message_en", c.english}}}}))
          << c.method << " " << c.path << " walk " << walk;
    }
  }
  base::fs::ForceRootWalk(false);
  EXPECT_EQ(*base::fs::ReadFile(outside.Path("kept.txt")), "outside");
  EXPECT_FALSE(base::fs::Exists(outside.Path("f.txt")));
  EXPECT_FALSE(base::fs::Exists(outside.Path("sub")));
  EXPECT_FALSE(base::fs::Exists(outside.Path("in.txt")));
}

json configFile(Hive& h) { return json::parse(h.read(h.dir.Path("config.json")), nullptr, false); }

TEST(HiveRoutes, VMStatusAndSettings) {
  Hive h;
  Routes api(h);
  ASSERT_TRUE(h.store->SetKey(""));  // signed out: switching sharing on starts nothing

  json st = api.call("GET", "/api/hive/vm").j();
  EXPECT_EQ(st["state"], "missing_image") << st;
  EXPECT_EQ(st["cpus"], 2);
  EXPECT_EQ(st["memory_mib"], 2048);
  EXPECT_EQ(st["cache_gib"], 8);
  EXPECT_TRUE(st["wsl"].is_object()) << st;
  EXPECT_EQ(st["share_decision"]["reason"], "consent_off") << st;
  EXPECT_EQ(st["share_stats"]["running"], false) << st;
  EXPECT_EQ(api.call("GET", "/api/hive/vm/wsl").j(), st["wsl"]);
  EXPECT_FALSE(configFile(h).contains("hive"));

  // {} makes the section and changes nothing in it.
  Reply empty = api.call("POST", "/api/hive/vm/config", "{}");
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(configFile(h)["hive"], json::object());

  // Out of range is dropped silently; the status follows the settings.
  Reply sized = api.call("POST", "/api/hive/vm/config", R"({"cpus":0,"memory_mib":40000,"cache_gib":8})");
  EXPECT_EQ(sized.status, 200);
  EXPECT_EQ(configFile(h)["hive"], json::parse(R"({"vm_cache_gib":8})"));
  sized = api.call("POST", "/api/hive/vm/config",
                   R"({"cpus":4,"memory_mib":4096,"cache_gib":65,"sync_folder":"  /mnt/bots \n","cloud_failover":true})");
  EXPECT_EQ(sized.j()["cpus"], 4);
  EXPECT_EQ(sized.j()["memory_mib"], 4096);
  EXPECT_EQ(sized.j()["cache_gib"], 8);
  EXPECT_EQ(sized.j()["sync_folder"], "/mnt/bots");
  EXPECT_EQ(sized.j()["cloud_failover"], true);
  EXPECT_EQ(api.call("POST", "/api/hive/vm/config", R"({"sync_folder":""})").j().contains("sync_folder"), false);
  EXPECT_EQ(api.call("POST", "/api/hive/vm/config", R"({"cpus":"4"})").status, 400);

  Reply on = api.call("POST", "/api/hive/vm/config", R"({"share_idle":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.j()["share_idle"], true);
  EXPECT_EQ(configFile(h)["hive"]["vm_share_idle"], true);
  EXPECT_NE(on.j()["share_decision"]["reason"], "consent_off");
  base::http::Client http;
  auto seen = json::parse(http.Get(ctx(), h.url + "/standin/requests")->ReadAll().value_or(""));
  for (const auto& q : seen["requests"]) EXPECT_FALSE(q["path"].get<std::string>().starts_with("/hive/")) << q["path"];

  Reply stop = api.call("POST", "/api/hive/vm/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.j()["state"], "missing_image");
  EXPECT_EQ(api.call("POST", "/api/hive/vm/config", R"({"share_idle":false})").j()["share_idle"], false);
}

// A setting that could not be saved answers 500 and is not in force afterwards.
TEST(HiveRoutes, AnUnsavedVMSettingIsNotTaken) {
  Hive h;
  Routes api(h);
  ASSERT_TRUE(h.store->SetKey(""));
  ASSERT_TRUE(base::fs::Remove(h.dir.Path("config.json")));
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("config.json")));
  Reply failed = api.call("POST", "/api/hive/vm/config", R"({"share_idle":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.j()["error"]["code"], "internal") << failed.body;
  EXPECT_EQ(api.call("GET", "/api/hive/vm").j()["share_idle"], false);
  EXPECT_FALSE(h.store->Get().Hive.has_value());
}

TEST(HiveRoutes, GuestSetUpState) {
  Hive h;
  Routes api(h);
  Reply st = api.call("GET", "/api/hive/setup");
  EXPECT_EQ(st.status, 200);
  EXPECT_TRUE(st.j()["state"].is_string()) << st.body;
}

#ifdef MMDEBSTRAP_STANDIN
// The sandbox's root made by the mmdebstrap stand-in (testing/mmdebstrap_standin) from a
// computer of Debian's family that this test sets out; its folder gathers the stand-in's
// arguments and takes its orders (a gate it waits at, a failure once).
struct RootBuilder {
  RootBuilder() : saved(hiveRootfsBuild()) {
    EXPECT_TRUE(base::fs::MkdirAll(dir.Path("apt")));
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("apt/sources.list"), "deb http://deb.debian.org/debian bookworm main\n"));
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("os-release"), "ID=debian\nVERSION_CODENAME=bookworm\n"));
    EXPECT_EQ(::mkfifo(dir.Path("gate").c_str(), 0600), 0);
    rootfsBuild& b = hiveRootfsBuild();
    b.Program = MMDEBSTRAP_STANDIN;
    b.AptConfig = "true";  // no proxies
    b.AptDir = dir.Path("apt");
    b.OSRelease = dir.Path("os-release");
    b.Root = true;  // the stand-in needs no user namespace
    ::setenv("MMDEBSTRAP_STANDIN_DIR", dir.path().c_str(), 1);
  }
  ~RootBuilder() {
    hiveRootfsBuild() = saved;
    ::unsetenv("MMDEBSTRAP_STANDIN_DIR");
  }
  void failOnce() { EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("fail"), "")); }
  // Lets the run that waits at the gate go on.
  void open() {
    const int fd = ::open(dir.Path("gate").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  int runs() {
    const std::string args = base::fs::ReadFile(dir.Path("args")).value_or("");
    int n = 0;
    for (size_t at = 0; (at = args.find("\n--\n", at)) != std::string::npos; at++) n++;
    return n;
  }

  base::fs::TempDir dir;
  rootfsBuild saved;
};

// The set-up's record as the route gives it, once `ok` holds of it (the set-up runs in a
// task of its own; its record is what tells how far it got).
json rootfsOnce(Routes& api, const std::function<bool(const json&)>& ok) {
  json st;
  for (int i = 0; i < 6000; i++) {
    st = api.call("GET", "/api/hive/rootfs").j();
    if (ok(st)) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the set-up never got there: " << st;
  return st;
}

// The first Bot on a computer without the sandbox's root starts the root's set-up rather
// than being refused, and is made and run once the root is there. The set-up's record
// shows the lines the command line prints and the bytes so far, a failure in words with
// the Bots still waiting, and a second start while one runs adds nothing but what waits.
TEST(HiveRoutes, TheFirstBotSetsUpTheRoot) {
  Hive h;
  Routes api(h);
  hiverig::PathWith path(true);
  RootBuilder builder;
  builder.failOnce();

  EXPECT_EQ(api.call("GET", "/api/hive/rootfs").j(),
            json::parse(R"({"state":"missing","size":"220 MB","lines":[],"waiting":[]})"));
  Reply first = api.call("POST", "/api/hive/agents", R"({"name":"整理","task":"整理文件","model_mode":"network"})");
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.j()["setup"]["state"], "installing") << first.body;
  EXPECT_EQ(first.j()["setup"]["waiting"], json::array({"整理"}));

  json failed = rootfsOnce(api, [](const json& st) { return st["state"] != "installing"; });
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["message"],
            "软件源 http://deb.example.org/debian bookworm 的索引读取失败：找不到这个网址的服务器（域名解析失败）。"
            "请检查这个软件源和这台电脑的网络（或代理）后再试。（Could not resolve 'deb.example.org'）");
  EXPECT_EQ(failed["lines"], json::array({"正在读取软件源的索引…"}));
  EXPECT_EQ(failed["waiting"], json::array({"整理"})) << "kept for the next try";
  EXPECT_EQ(agentFolders(h), 0);
  EXPECT_FALSE(hiveRootfsReady(h.dir.path()));

  // Tried again: it stops at the gate after its first package.
  EXPECT_EQ(api.call("POST", "/api/hive/rootfs").status, 202);
  json midway = rootfsOnce(api, [](const json& st) { return st["lines"].size() == 3; });
  EXPECT_EQ(midway["state"], "installing");
  EXPECT_EQ(midway["lines"], json::array({"正在读取软件源的索引…", "正在下载软件包…", "已下载 1 / 3 个软件包（0.0 / 2.5 MB）"}));
  EXPECT_EQ(std::pair(midway["done"], midway["total"]), std::pair(json(37600), json(2500000)));
  EXPECT_EQ(api.call("POST", "/api/hive/rootfs").j()["state"], "installing");
  Reply second = api.call("POST", "/api/hive/agents", R"({"task":"第二个","model_mode":"network"})");
  EXPECT_EQ(second.j()["setup"]["waiting"], json::array({"整理", "第二个"})) << second.body;

  h.script({hiverig::say("好了"), hiverig::say("好了")});
  builder.open();
  json ready = rootfsOnce(api, [](const json& st) { return st["state"] != "installing"; });
  EXPECT_EQ(ready, json::parse(R"({"state":"ready","size":"220 MB","lines":[],"waiting":[]})"));
  EXPECT_EQ(builder.runs(), 2) << "one build per start, none for a start while one ran";
  EXPECT_TRUE(hiveRootfsReady(h.dir.path()));

  // Both Bots were made, in the gVisor cell, and ran.
  json agents = api.call("GET", "/api/hive/agents").j()["agents"];
  ASSERT_EQ(agents.size(), 2u) << agents;
  for (const json& a : agents) {
    const std::string id = a["id"];
    EXPECT_EQ(h.waitExit(id).code, 0) << h.read(h.agentFile(id, "executor.log"));
    EXPECT_NE(h.read(h.agentFile(id, "agent.json")).find("\"cell\": \"gvisor\""), std::string::npos);
  }
}
#endif

}  // namespace
}  // namespace client
