// The plain controller behind its loopback guard, served on 127.0.0.1 and called the way a
// local program, a cross-site page and a DNS-rebinding page would call it.
#include "garnock/controller/loopback_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

// Drives the loopback guard in two ways. The fixture puts a real controller behind it on a live
// port and posts credits with varying Host and Origin headers, comparing status, body and the
// account's balance after each call. The second test calls a wrapped handler directly with a
// recorder, for header shapes the client cannot produce. The expected texts are compared whole, so
// they include the newline that ends an error body.
const char* const kHostRefused = "the controller without TLS answers only at its loopback address\n";
const char* const kCrossSite = "cross-site request refused\n";
// Valid for the credit route, so when a row using it gets 403 the guard refused it, not the JSON
// decoding.
const std::string kCredit = R"({"credits":5,"source":"gift"})";

class PlainController : public ::testing::Test {
 protected:
  // The order matters: port 0 lets the system choose, so the real port is known only after Listen,
  // and the guard refuses everything until SetPort has it.
  void SetUp() override {
    c = NewController({});
    guard = std::make_shared<LoopbackGuard>("127.0.0.1");
    srv = std::make_unique<base::http::Server>(guard->Wrap(c->Handler()));
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    guard->SetPort(srv->port());
    port = std::to_string(srv->port());
    url = "http://127.0.0.1:" + port;
  }

  // Takes mu because the server may be handling requests meanwhile. An account that was never
  // created counts as 0, which is what refused requests must leave behind.
  double balance(const std::string& tenant) {
    std::lock_guard lock(c->mu);
    auto it = c->accounts.find(tenant);
    return it == c->accounts.end() ? 0 : it->second->Balance();
  }

  // Members are destroyed in reverse order, so the server goes before the guard and the controller
  // that its handler was built from.
  std::unique_ptr<Controller> c;
  std::shared_ptr<LoopbackGuard> guard;
  std::unique_ptr<base::http::Server> srv;
  std::string port, url;
  base::http::Client client{base::http::ClientOptions{.timeout = base::kSecond * 10}};
};

TEST_F(PlainController, AnswersOnlyItsOwnLoopbackNamesAndNoWebPage) {
  // A valid port that differs from the server's: 8000 gives 8001, and 65535 steps down because
  // 65536 is no port.
  const std::string other = std::to_string(srv->port() == 65535 ? 65534 : srv->port() + 1);
  struct tc {
    const char* name;
    std::string host;    // empty: the client's own
    std::string origin;  // empty: none
    std::string contentType;
    std::string body;
    int status;
    std::string says;  // empty: not checked
  };
  const tc cases[] = {
      {"a local program", "", "", "application/json", kCredit, 200, ""},
      {"localhost", "localhost:" + port, "", "application/json", kCredit, 200, ""},
      {"IPv6 loopback", "[::1]:" + port, "", "application/json", kCredit, 200, ""},
      {"its own origin", "", "http://127.0.0.1:" + port, "application/json", kCredit, 200, ""},
      {"a body that is not JSON", "", "", "text/plain", "credits=5", 400, "bad request\n"},
      {"a blind cross-site form", "", "http://evil.com", "text/plain", kCredit, 403, kCrossSite},
      {"a sandboxed page", "", "null", "text/plain", kCredit, 403, kCrossSite},
      {"a page on another local port", "", "http://127.0.0.1:" + other, "text/plain", kCredit, 403, kCrossSite},
      {"its address over https", "", "https://127.0.0.1:" + port, "text/plain", kCredit, 403, kCrossSite},
      {"DNS rebinding", "attacker.example:" + port, "", "text/plain", kCredit, 403, kHostRefused},
      {"rebinding, same origin", "attacker.example:" + port, "http://attacker.example:" + port, "text/plain", kCredit,
       403, kHostRefused},
      {"another port", "127.0.0.1:" + other, "", "application/json", kCredit, 403, kHostRefused},
      {"no port", "127.0.0.1", "", "application/json", kCredit, 403, kHostRefused},
      {"empty", " ", "", "application/json", kCredit, 403, kHostRefused},
      {"a user part", "me@127.0.0.1:" + port, "", "application/json", kCredit, 403, kHostRefused},
      {"a path in Host", "127.0.0.1:" + port + "/x", "", "application/json", kCredit, 403, kHostRefused},
      {"a padded port", "127.0.0.1:0" + port, "", "application/json", kCredit, 403, kHostRefused},
      {"a name ending in localhost", "evil.localhost.example:" + port, "", "application/json", kCredit, 403,
       kHostRefused},
  };
  // Running total of accepted credits, 5 for each 200 row; the four such rows bring it to 20.
  double credited = 0;
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = url + "/v1/accounts/evil/credit";
    req.body = t.body;
    req.header.Set("Content-Type", t.contentType);
    if (!t.host.empty()) req.header.Set("Host", t.host);
    if (!t.origin.empty()) req.header.Set("Origin", t.origin);
    auto resp = client.Do(base::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = resp->ReadAll(1 << 20);
    ASSERT_TRUE(body);
    EXPECT_EQ(resp->status(), t.status) << *body;
    if (!t.says.empty()) {
      EXPECT_EQ(*body, t.says);
    }
    if (t.status == 200) credited += 5;
    // Checked after every row, so a request that was answered 403 but still reached the route
    // would show up as an extra 5.
    EXPECT_EQ(balance("evil"), credited);
  }

  // A rebinding page cannot read answers either.
  base::http::ClientRequest read;
  read.url = url + "/v1/balances";
  read.header.Set("Host", "attacker.example:" + port);
  auto resp = client.Do(base::Background(), std::move(read));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 403);
  EXPECT_EQ(*resp->ReadAll(), kHostRefused);
}

// Shapes of a request that the client above cannot send, against the guard alone.
TEST(LoopbackGuard, RefusesRequestsThatNameTwoHostsOrNone) {
  auto guard = std::make_shared<LoopbackGuard>("127.0.0.2");
  bool reached = false;
  auto h = guard->Wrap([&](base::http::ResponseWriter& w, base::http::Request&) {
    reached = true;
    w.WriteHeader(204);
  });
  struct tc {
    const char* name;
    uint16_t port;  // 0: not bound yet
    std::string target;
    std::vector<std::string> hosts;
    std::vector<std::string> origins;
    bool passes;
  };
  // On port 80 a bare "localhost" is read as "localhost:80", in Host and Origin alike; on 8000 it
  // is refused. ":8000" splits into an empty host, which matches no accepted name.
  const tc cases[] = {
      {"the listen address", 8000, "/v1/state", {"127.0.0.2:8000"}, {}, true},
      {"before the port is known", 0, "/v1/state", {"127.0.0.1:8000"}, {}, false},
      {"no Host", 8000, "/v1/state", {}, {}, false},
      {"two Hosts", 8000, "/v1/state", {"127.0.0.1:8000", "attacker.example:8000"}, {}, false},
      {"an absolute target", 8000, "http://attacker.example:8000/v1/state", {"127.0.0.1:8000"}, {}, false},
      {"two Origins", 8000, "/v1/state", {"127.0.0.1:8000"}, {"http://127.0.0.1:8000", "http://evil.com"}, false},
      {"port 80 without a port", 80, "/v1/state", {"127.0.0.1"}, {"http://localhost"}, true},
      {"port 80 named", 80, "/v1/state", {"localhost:80"}, {}, true},
      {"no port, not 80", 8000, "/v1/state", {"localhost"}, {}, false},
      {"no name", 8000, "/v1/state", {":8000"}, {}, false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // The handler was wrapped once, before the loop, yet follows each change because the guard
    // reads its port anew on every request.
    guard->SetPort(t.port);
    auto req = base::http::NewRequest("GET", t.target);
    ASSERT_TRUE(req);
    // Add keeps earlier values, so a row can carry two Host headers.
    for (const std::string& v : t.hosts) req->header().Add("Host", v);
    for (const std::string& v : t.origins) req->header().Add("Origin", v);
    base::http::ResponseRecorder w(req.get());
    // The handler shares this flag across rows, so a pass in one must not leak into the next.
    reached = false;
    h(w, *req);
    EXPECT_EQ(reached, t.passes);
    EXPECT_EQ(w.status(), t.passes ? 204 : 403);
  }
}

}  // namespace
}  // namespace garnock
