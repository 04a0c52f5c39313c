/*
 * These tests cover the local API switch with its token, the token's use in place of the page
 * session, and the Tor setting. The token is followed through the answers, its file and the
 * request headers, because it must outlast switching off yet stop working meanwhile. For Tor, a
 * small SOCKS5 listener on a thread of its own stands for a running proxy and counts greetings,
 * and a closed port stands for a missing one.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/test_support/page_server_rig.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

using testing::PageServer;

// A missing file reads as empty text, so a comparison fails plainly instead of reading a value
// that is not there.
std::string tokenFile(const Store& s) { return base::fs::ReadFile(s.Dir() + "/local-api.token").value_or(""); }

TEST_F(PageServer, LocalAPISwitchKeepsOrRenewsTheToken) {
  auto view = asJSON(get("/api/localapi"));
  EXPECT_EQ(view["on"], false);
  EXPECT_FALSE(view.contains("token"));
  EXPECT_EQ(view["base_local"], "http://127.0.0.1:" + port + "/v1");
  EXPECT_EQ(view["base"], "http://127.0.0.1:" + port + "/v1");

  auto on = asJSON(post("/api/localapi", {{"on", true}}));
  const std::string first = on["token"];
  EXPECT_EQ(on["on"], true);
  EXPECT_TRUE(first.starts_with("duvra-local-")) << first;
  // The prefix "duvra-local-" has 12 characters and 48 hexadecimal digits follow, 60 in all; the
  // search on the next line starts at 12 to skip the prefix.
  EXPECT_EQ(first.size(), 60u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  EXPECT_EQ(tokenFile(*store), first + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((store->Dir() + "/local-api.token").c_str(), &st), 0);
  // Only the owner may read or write the token file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Switching on again without "renew" must return the same token, or programs already set up with
  // it would be locked out.
  EXPECT_EQ(asJSON(post("/api/localapi", {{"on", true}}))["token"], first);
  const std::string renewed = asJSON(post("/api/localapi", {{"on", true}, {"renew", true}}))["token"];
  EXPECT_NE(renewed, first);
  EXPECT_EQ(tokenFile(*store), renewed + "\n");

  // "renew" has no effect while switching off: the answer hides the token, and the file still
  // holds the last one.
  auto off = asJSON(post("/api/localapi", {{"on", false}, {"renew", true}}));
  EXPECT_EQ(off["on"], false);
  EXPECT_FALSE(off.contains("token"));
  EXPECT_EQ(tokenFile(*store), renewed + "\n");
  EXPECT_FALSE(store->Get().LocalAPI);

  EXPECT_EQ(post("/api/localapi", {{"on", "yes"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/localapi", page(), "{").status, 400);
}

// Without the page session, the token is the only way in to the model paths, and only
// while the local API is on.
TEST_F(PageServer, LocalTokenStandsInForTheSession) {
  const std::string token = asJSON(post("/api/localapi", {{"on", true}}))["token"];
  struct Case {
    const char* name;
    testing::Fields fields;
    int status;
  };
  // Changes only the last character, keeping the length, so a comparison that stops early would
  // let it through.
  const std::string last = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");
  for (const Case& c : std::vector<Case>{
           {"bearer", {{"Authorization", "Bearer " + token}}, 200},
           {"x-api-key", {{"x-api-key", token}}, 200},
           {"lower-case bearer falls to x-api-key", {{"Authorization", "bearer " + token}, {"x-api-key", token}}, 200},
           {"lower-case bearer alone", {{"Authorization", "bearer " + token}}, 401},
           {"prefix", {{"x-api-key", token.substr(0, 20)}}, 401},
           {"last character differs", {{"Authorization", "Bearer " + last}}, 401},
           {"none", {}, 401},
       }) {
    // Anything but 401 counts as let in, since the path may answer with another status for reasons
    // that have nothing to do with the token.
    EXPECT_EQ(call("GET", "/api/tags", c.fields).status == 401 ? 401 : 200, c.status) << c.name;
  }
  ASSERT_TRUE(post("/api/localapi", {{"on", false}}).status == 200);
  EXPECT_EQ(call("GET", "/api/tags", {{"x-api-key", token}}).status, 401);
}

// A listener that answers the SOCKS5 greeting with "no authentication".
struct fakeSocks {
  int fd = -1;
  int port = 0;
  // Atomic because the listener's thread counts while the test's thread reads.
  std::atomic<int> greeted{0};
  std::thread t;
  // Port 0 lets the system choose a free port, which getsockname then reports. If bind or listen
  // fails, port stays 0 and no thread starts, so the test can notice it.
  explicit fakeSocks(int wantPort = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(wantPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[3];
        // The greeting is three bytes here: version 5, the number of methods and one method.
        // MSG_WAITALL waits for all three even if they arrive in pieces.
        if (::recv(c, buf, 3, MSG_WAITALL) == 3 && buf[0] == 5) {
          // Counted before the reply is sent, so a client that has its reply can rely on the count
          // being up to date.
          ++greeted;
          (void)::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~fakeSocks() {
    // The shutdown wakes the thread out of accept, which then fails and ends the loop. Without it,
    // join could wait forever.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR), ::close(fd);
    if (t.joinable()) t.join();
  }
};

TEST_F(PageServer, TorSettingChecksALocalProxy) {
  auto view = asJSON(get("/api/tor"));
  EXPECT_EQ(view, (nlohmann::json{{"on", false}, {"socks", "127.0.0.1:9050"}, {"note", ""}}));

  // Two hosts that are not this computer, and one address without a port. All are refused even
  // though the proxy is being switched off.
  for (const char* far : {"10.0.0.5:9050", "example.com:9050", "127.0.0.1"}) {
    auto r = post("/api/tor", {{"on", false}, {"socks", far}});
    EXPECT_EQ(r.status, 400) << far;
    EXPECT_EQ(message(r), "Tor 代理的地址要写成 127.0.0.1:9050 这样（只能是本机）") << far;
  }

  // Switching off tries no connection and saves the default address.
  auto off = asJSON(post("/api/tor", {{"on", false}, {"socks", "  "}}));
  EXPECT_EQ(off["socks"], "127.0.0.1:9050");
  EXPECT_EQ(store->Get().TorSocks, "127.0.0.1:9050");

  fakeSocks socks;
  ASSERT_GT(socks.port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(socks.port);
  auto on = asJSON(post("/api/tor", {{"on", true}, {"socks", addr}}));
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["socks"], addr);
  EXPECT_EQ(on["note"], "已找到 Tor 代理（" + addr + "）。第一次请求要先在 Tor 里建立线路，可能多等几秒到几十秒。");
  // One save makes exactly one connection to the proxy.
  EXPECT_EQ(socks.greeted.load(), 1);
  EXPECT_TRUE(store->Get().Tor);

  // Nothing listens on the port: the check's error is the answer.
  const standin::ClosedPort gone;
  auto none = post("/api/tor", {{"on", true}, {"socks", gone.addr()}});
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(message(none).starts_with("没有找到 Tor")) << none.body;
  // The failed check saved nothing, so the address from the earlier success is still there.
  EXPECT_EQ(store->Get().TorSocks, addr);
}

}  // namespace
}  // namespace client
