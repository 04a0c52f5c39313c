/*
 * Checks the text cleaner directly, and the notification and error report routes through a page
 * server. The notification tests swap in a fake clock and a callback that records what the desktop
 * would show, so the limit is tested without real waiting. The error report test points the
 * collector address at a local gateway, then waits for the send to finish before it reads what
 * arrived.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "client/test_support/page_server_rig.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace {

using testing::Reply;
using testing::ScopedEnv;
using PageServer = testing::PageServer;

class Notify : public PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    // allow() reads this clock through the pointer, so a test moves the window with
    // clock.Advance().
    server->notes.now = &clock;
    server->OnNotify = [this](const std::string& title, const std::string& body) { shown.emplace_back(title, body); };
  }
  Reply notify(const std::string& title, const std::string& body = "") {
    return post("/api/notify", {{"title", title}, {"body", body}});
  }
  base::FakeClock clock;
  std::vector<std::pair<std::string, std::string>> shown;
};

TEST(NotifyText, OneShortLine) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  const std::string eighty(80, 'x');
  // Limits count characters, not bytes: five Chinese characters at limit 4 keep three and the
  // ellipsis, while a text of exactly 80 at limit 80 stays whole.
  for (const Case& c : std::vector<Case>{
           {std::string(100, 'a'), 80, std::string(79, 'a') + "…"},
           {eighty, 80, eighty},
           {"  a\nb \t\t c\r\n", 200, "a b c"},
           {"x\u2028y\u0085z\x01w", 200, "x y z w"},
           {"中文中文中", 4, "中文中…"},
           {" \t\n ", 80, ""},
       }) {
    EXPECT_EQ(notifyText(c.in, c.limit), c.out) << c.in;
  }
}

TEST_F(Notify, CleanedAndShownByTheDesktop) {
  EXPECT_EQ(asJSON(get("/api/notify")), nlohmann::json({{"native", true}}));
  Reply r = notify(std::string(100, 'T'), "a\n   b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"shown\":true}\n");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, std::string(79, 'T') + "…");
  EXPECT_EQ(shown[0].second, "a b");

  // This title is a valid string but empty once cleaned, so it gets the message about titles; the
  // number below fails the type check and gets the general one.
  Reply blank = notify(" \t\r\n ", "body");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(message(blank), "通知要有标题");
  EXPECT_EQ(message(post("/api/notify", {{"title", 5}})), "请求的内容读不懂（格式不对或太长）");
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(Notify, SixAMinute) {
  // The six sends fall at seconds 1 to 6 of the fake clock, so they leave the window one at a
  // time.
  for (int i = 0; i < 6; ++i) {
    clock.Advance(base::kSecond);
    EXPECT_EQ(notify("n").status, 200) << i;
  }
  Reply seventh = notify("n");
  EXPECT_EQ(seventh.status, 429);
  EXPECT_EQ(message(seventh), "通知太多了，过一分钟再试");
  EXPECT_EQ(notify("n").status, 429) << "a refusal is not counted, nor does it free a place";
  // From second 6 to 61: the send at second 1 is 60 seconds old and drops out, the one at second 2
  // is 59 and stays, so just one place opens.
  clock.Advance(base::kSecond * 55);  // the first is exactly a minute old
  EXPECT_EQ(notify("n").status, 200);
  EXPECT_EQ(notify("n").status, 429);
  EXPECT_EQ(shown.size(), 7u);
}

TEST_F(PageServer, NotificationsNeedTheDesktop) {
  EXPECT_EQ(get("/api/notify").body, "{\"native\":false}\n");
  Reply r = post("/api/notify", {{"title", "Done"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(message(r), "只有桌面程序能显示通知");
}

TEST_F(PageServer, ClientErrorReportsReachTheCollector) {
  auto plain = testing::StartPlainGateway();
  ASSERT_TRUE(plain) << plain.error().message();
  ScopedEnv url("TEMBRA_TELEMETRY_URL", (plain->url + "/telemetry/error").c_str());
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  // Shared with the callback by value, so the counter outlives this test body if a send finishes
  // late.
  auto sends = std::make_shared<Count>();
  server->Telemetry->onSent = [sends] {
    std::lock_guard lock(sends->mu);
    ++sends->n;
    sends->cv.notify_all();
  };
  Reply r = post("/api/client-error", {{"message", "TypeError: x is undefined"}, {"route", "/chat/"}});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"ok\":true,\"queued\":true}\n");
  // A repeat of the same report is accepted but not queued, which is why a single request is
  // expected at the gateway.
  EXPECT_EQ(post("/api/client-error", {{"message", "TypeError: x is undefined"}, {"route", "/chat/"}}).body,
            "{\"ok\":true,\"queued\":false}\n");
  {
    std::unique_lock lock(sends->mu);
    // The count is tested under the lock, so a send that finished before this wait is not missed.
    sends->cv.wait(lock, [&] { return sends->n >= 1; });
  }
  auto seen = testing::Requests(*plain);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/telemetry/error");
  auto sent = nlohmann::json::parse(seen[0]["body"].get<std::string>());
  // The report named no component, so the route filled in its default.
  EXPECT_EQ(sent["component"], "client-ui");
  EXPECT_EQ(sent["route"], "/chat/");
  EXPECT_EQ(sent["version"], "1.2.3");

  // Text that is not JSON, JSON that is not an object, a member of the wrong type, and a body over
  // the size limit: 16384 letters plus 14 bytes around them make 16398.
  for (const std::string& body : {std::string("not json"), std::string("[1]"), std::string(R"({"message": 5})"),
                                  R"({"message":")" + std::string(16384, 'a') + R"("})"}) {
    Reply bad = call("POST", "/api/client-error", page(), body);
    EXPECT_EQ(bad.status, 400) << body.substr(0, 20);
    EXPECT_EQ(bad.body, "{\"ok\":false,\"error\":\"请求的内容读不懂（格式不对或太长）\"}\n");
  }
}

}  // namespace
}  // namespace client
