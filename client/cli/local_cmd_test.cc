/*
 * Tests the local API command on both of its ways. The first test has no running client, so the
 * settings file and token change directly. The second puts a small HTTP server in the place of a
 * client and records its page through HoldFolder, which is how the command finds it. Both compare
 * the exact printed texts and the exit codes.
 */
#include "client/cli/local_cmd.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/server.h"
#include "client/cli/cli.h"
#include "client/system/folder_lock.h"

namespace client {
namespace {

struct cliRun {
  int code;
  std::string out, err;
};

// Each call gets fresh streams, so a result holds the output of that one command.
cliRun run(Store& store, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = cliLocalAPI(store, args, out, err);
  return {code, out.str(), err.str()};
}

TEST(LocalCommand, WithoutARunningClientChangesTheSettingsFile) {
  base::fs::TempDir tmp;
  auto store = OpenStore(tmp.Path("data"), "https://gateway.example");
  ASSERT_TRUE(store);
  Store& s = **store;

  EXPECT_EQ(run(s, {}).out, "本机接口：关（tembra local on 打开）\n");
  auto on = run(s, {"on"});
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.out, "本机接口：开（客户端没有在运行，启动后生效）\n");
  // The token is kept to compare over the next steps: a second "on" must leave it alone, "renew"
  // must replace it, and "off" must close the interface without deleting it.
  const std::string token = s.LocalToken();
  EXPECT_EQ(token.size(), 60u);
  EXPECT_EQ(run(s, {"status"}).out, "本机接口：开；用 tembra connect claude 看怎么给 Claude Code 用。\n");
  EXPECT_EQ(run(s, {"on"}).code, 0);
  EXPECT_EQ(s.LocalToken(), token);
  EXPECT_EQ(run(s, {"renew"}).code, 0);
  EXPECT_NE(s.LocalToken(), token);
  EXPECT_EQ(run(s, {"off"}).out, "本机接口：关（客户端没有在运行，启动后生效）\n");
  EXPECT_FALSE(s.Get().LocalAPI);
  EXPECT_FALSE(s.LocalToken().empty());

  auto bad = run(s, {"toggle"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "用法：tembra local status | on | off | renew\n");

  // The dispatcher opens the store of "-data" and passes the words after "local".
  std::istringstream in;
  // These streams hide the outer names on purpose of scope only: the status printed here comes
  // from a store opened anew on the same folder, so it also shows that "off" reached the disk.
  std::ostringstream out, err;
  EXPECT_EQ(RunCLI({"p", "-data", tmp.Path("data"), "local", "status"}, in, out, err), 0);
  EXPECT_EQ(out.str(), "本机接口：关（tembra local on 打开）\n");
}

// The running client is the one that holds the store's folder, found at the page its
// record names and recognised by X-Duvra and its session cookie; the command goes to its
// route with both.
TEST(LocalCommand, ARunningClientIsAskedInstead) {
  base::fs::TempDir tmp;
  auto store = OpenStore(tmp.Path("data"), "https://gateway.example");
  ASSERT_TRUE(store);
  // The handler fills `seen` while the test reads it, so both sides take this lock once requests
  // are expected.
  std::mutex mu;
  nlohmann::json seen;
  base::http::Server fake([&](base::http::ResponseWriter& w, base::http::Request& r) {
    w.header().Set("X-Duvra", "1");
    // The search for a client asks for "/" first; this answer carries the two marks it looks for,
    // and returning here keeps the search out of `seen`.
    if (r.path() == "/") {
      w.header().Add("Set-Cookie", "tamsel_session=abc; Path=/; HttpOnly");
      w.WriteHeader(200);
      return;
    }
    std::string body(r.ReadBody(1 << 16).value_or(""));
    {
      std::lock_guard lock(mu);
      seen = {{"path", r.path()}, {"cookie", r.header().Get("Cookie")}, {"tamsel", r.header().Get("X-Tamsel")},
              {"body", nlohmann::json::parse(body, nullptr, false)}};
    }
    // Only "renew" is refused, so one server covers both a 2xx answer and an error with a message.
    if (nlohmann::json::parse(body)["renew"] == true) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(500);
      (void)w.Write(R"({"error":{"message":"could not make a token: disk full"}})");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(R"({"on":true,"base":"http://127.0.0.1:1/v1"})");
  });
  ASSERT_TRUE(fake.Listen("127.0.0.1:0"));
  const std::string addr = "127.0.0.1:" + std::to_string(fake.port());

  // Held as a client holds its folder, with its page in the record.
  auto other = HoldFolder(tmp.Path("other"));
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE((*other)->Record("http://" + addr + "/"));
  auto mine = run(**store, {"on"});
  EXPECT_EQ(mine.out, "本机接口：开（客户端没有在运行，启动后生效）\n") << "the client of another folder is not asked";
  EXPECT_TRUE(seen.is_null());
  // Switched back off so that the check after the next "on" can tell whether the command wrote to
  // this store.
  ASSERT_TRUE((*store)->Update([](Config& c) { c.LocalAPI = false; }));
  other->reset();

  auto held = HoldFolder(tmp.Path("data"));
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE((*held)->Record("http://" + addr + "/"));
  auto on = run(**store, {"on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "本机接口：开（客户端 http://" + addr + "，地址 http://127.0.0.1:1/v1）\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen["path"], "/api/localapi");
    EXPECT_EQ(seen["cookie"], "tamsel_session=abc");
    EXPECT_EQ(seen["tamsel"], "1");
    EXPECT_EQ(seen["body"], (nlohmann::json{{"on", true}, {"renew", false}}));
  }
  EXPECT_FALSE((*store)->Get().LocalAPI);  // the running client owns the setting

  auto renew = run(**store, {"renew"});
  // The error text is the server's own message behind the command's prefix, without the status
  // 500.
  EXPECT_EQ(renew.code, 1);
  EXPECT_EQ(renew.err, "出错： could not make a token: disk full\n");
}

}  // namespace
}  // namespace client
