/*
 * These tests drive the autostart and uninstall routes over HTTP and then check the effects
 * outside the answer: the sign-in entry, the stored key, the files in a temporary data folder and
 * the server's quit signal. One uninstall test leaves the data in place and the other clears it,
 * since only clearing also asks the client to stop. The last test calls clearFolder directly,
 * without a server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "client/pages/routes.h"
#include "client/test_support/page_server_rig.h"

namespace client {
namespace {

using testing::Reply;
using PageServer = testing::PageServer;

TEST_F(PageServer, StartAtSignInIsReadBack) {
  Reply on = post("/api/autostart", {{"on", true}});
  EXPECT_EQ(on.body, "{\"autostart\":true}\n");
  EXPECT_TRUE(base::fs::Exists(tmp.Path("autostart/Tembra.desktop")));
  EXPECT_EQ(asJSON(get("/api/state"))["autostart"], true);
  EXPECT_NE(get("/api/diagnostics").body.find("开机自启：true　"), std::string::npos);
  EXPECT_EQ(post("/api/autostart", {{"on", false}}).body, "{\"autostart\":false}\n");
  EXPECT_EQ(asJSON(get("/api/state"))["autostart"], false);
  // A string is not accepted in place of a boolean; the request is refused before the setting is
  // touched.
  EXPECT_EQ(message(post("/api/autostart", {{"on", "yes"}})), "请求的内容读不懂（格式不对或太长）");

  // A plain file where the autostart folder should be makes Enable fail, which must show as a 500
  // with the error's own text and leave the file as it was.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("not-a-folder"), "x"));
  server->Auto.Dir = tmp.Path("not-a-folder");
  Reply refused = post("/api/autostart", {{"on", true}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(message(refused).starts_with("autostart: ")) << refused.body;
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("not-a-folder")), "x");
}

TEST_F(PageServer, UninstallWithoutDataKeepsEverything) {
  ASSERT_TRUE(store->SetKey("sk-user"));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/node.log"), "log"));
  // The confirmation is compared without trimming, so blanks around the right word are refused,
  // and the key survives although delete_data was true.
  Reply blanks = post("/api/uninstall", {{"confirm", " 清除 "}, {"delete_data", true}});
  EXPECT_EQ(blanks.status, 400);
  EXPECT_EQ(message(blanks), "请输入“清除”来确认");
  EXPECT_EQ(store->Key(), "sk-user");

  // The sign-in start has to be on first, because autostart_removed is reported only when there
  // was something to switch off.
  ASSERT_TRUE(post("/api/autostart", {{"on", true}}).status == 200);
  Reply kept = post("/api/uninstall", {{"confirm", "清除"}, {"delete_data", false}});
  EXPECT_EQ(kept.body, "{\"ok\":true,\"autostart_removed\":true}\n");
  EXPECT_FALSE(server->Auto.Enabled());
  EXPECT_EQ(store->Key(), "sk-user");
  EXPECT_TRUE(base::fs::Exists(tmp.Path("data/node.log")));
  EXPECT_FALSE(server->Quit().Done()) << "the client keeps running";
  EXPECT_EQ(manager->Status().State, "off");
}

TEST_F(PageServer, UninstallClearsTheClientsOwnFilesAndStops) {
  ASSERT_TRUE(store->SetKey("sk-user"));
  // A saved setting brings config.json into being, so there is a file besides the key to clear.
  ASSERT_TRUE(store->Update([](Config& c) { c.NodeName = "n"; }));
  ASSERT_TRUE(base::fs::Exists(tmp.Path("data/config.json")));
  for (const char* f : {"data/node.log", "data/client.log.1", "data/downloads/part", "data/llama/bin/x",
                        "data/presets.json", "data/local-models/m.gguf", "outside/keep"}) {
    // The part before the last slash is the folder to create: "data/llama/bin/x" needs
    // "data/llama/bin".
    ASSERT_TRUE(base::fs::MkdirAll(tmp.Path(std::string(f).substr(0, std::string(f).rfind('/')))));
    ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path(f), "x"));
  }
  // "models" is one of the cleared entries, here a link to a folder outside the data. The link
  // must go while outside/keep stays.
  ASSERT_EQ(::symlink(tmp.Path("outside").c_str(), tmp.Path("data/models").c_str()), 0);
  Reply r = post("/api/uninstall", {{"confirm", "清除"}, {"delete_data", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = asJSON(r);
  EXPECT_FALSE(o.contains("autostart_removed")) << "the sign-in start was off";
  std::vector<std::string> removed = o["removed"];
  // The route empties the key through the store before clearFolder runs, so api.key is no longer
  // found there and config.json heads the list.
  EXPECT_EQ(removed.front(), "config.json") << "the key went first, on its own";
  // The order is that of the entry table, with absent entries left out, not the order in which the
  // files were made.
  EXPECT_EQ(std::vector<std::string>(removed.begin() + 1, removed.end()),
            (std::vector<std::string>{"node.log", "client.log.1", "downloads", "llama", "models"}));
  EXPECT_TRUE(o["failed"].is_null());
  EXPECT_EQ(store->Key(), "");
  for (const char* gone : {"data/api.key", "data/node.log", "data/downloads", "data/llama", "data/models"}) {
    EXPECT_FALSE(base::fs::Exists(tmp.Path(gone))) << gone;
  }
  for (const char* kept : {"data/presets.json", "data/local-models/m.gguf", "outside/keep"}) {
    EXPECT_TRUE(base::fs::Exists(tmp.Path(kept))) << kept;
  }
  EXPECT_TRUE(server->Quit().Done()) << "the client stops once the answer is out";
}

TEST(ClearFolder, AFreshFolderHasNothingToClear) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("hive"), "x"));
  auto [removed, failed] = clearFolder(tmp.path());
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(base::fs::Exists(tmp.Path("hive")));
}

}  // namespace
}  // namespace client
