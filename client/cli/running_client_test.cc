/*
 * Tests the search for a running client and the calls to it. The owner check is tried on fixed
 * socket tables, so its cases need no real sockets. The search and the calls use HTTP servers on
 * loopback ports picked by the system; since the test process owns them, they pass the check
 * against the real tables. The ports in the fixed tables are 48DA for 18650 up to 48DF for 18655.
 */
#include "client/cli/running_client.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"

namespace client {
namespace {

// Rows as the kernel prints them: 127.0.0.1:18650 listening (uid 1000), the wildcard on
// 18651 (uid 0), a connection from 18652 (not a listener), 10.0.0.1:18653 (another
// address); in tcp6 the dual-stack wildcard on 18654 (uid 1001), ::1 on 18650 (uid 1002)
// and ::ffff:127.0.0.1 on 18655 (uid 1003).
constexpr std::string_view kTCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:48DA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 0 0 10 0\n"
    "   1: 00000000:48DB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1 0 100 0 0 10 0\n"
    "   2: 0100007F:48DC 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 103 1 0 100 0 0 10 0\n"
    "   3: 0100000A:48DD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 104 1 0 100 0 0 10 0\n";
// The address words are in little-endian order here, as in the table above, so the expected owners
// hold on a machine of that byte order.
constexpr std::string_view kTCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:48DE 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1001        0 105 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:48DA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1002        0 106 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:48DF 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1003        0 107 1 0 100 0 0 10 0\n";

TEST(RunningClient, ListenerOwnersFromTheSocketTables) {
  struct Case {
    int port;
    std::vector<uid_t> owners;
  };
  // 18651 and 18654 match through the wildcard rows, 18655 through the mapped address. 18652 has
  // state 01 instead of 0A, 18653 is bound to another address, and 18699 has no row.
  for (const Case& c : std::vector<Case>{
           {18650, {1000}},  // ::1 is not where 127.0.0.1 leads
           {18651, {0}},
           {18652, {}},
           {18653, {}},
           {18654, {1001}},
           {18655, {1003}},
           {18699, {}},
       }) {
    EXPECT_EQ(listenerUIDs(kTCP, kTCP6, "127.0.0.1", c.port), c.owners) << c.port;
  }
  EXPECT_EQ(listenerUIDs(kTCP, "", "10.0.0.1", 18653), std::vector<uid_t>{1000});
  EXPECT_TRUE(listenerUIDs("", "", "not an address", 18650).empty());
}

// A stand-in page server: `duvra` marks it as a client, `cookie` hands out a session.
std::unique_ptr<base::http::Server> page(bool duvra, bool cookie) {
  auto s = std::make_unique<base::http::Server>([=](base::http::ResponseWriter& w, base::http::Request&) {
    if (duvra) w.header().Set("X-Duvra", "1");
    if (cookie) w.header().Add("Set-Cookie", "tamsel_session=abc; Path=/; HttpOnly");
    w.WriteHeader(200);
  });
  // Port 0 lets the system choose a free port, which addrOf reads back.
  EXPECT_TRUE(s->Listen("127.0.0.1:0"));
  return s;
}

std::string addrOf(const base::http::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

TEST(RunningClient, TheFirstOwnPortThatAnswersAsAClient) {
  auto other = page(false, true);
  auto noCookie = page(true, false);
  auto client = page(true, true);
  // A port nothing listens on: the listener just closed.
  std::string closed;
  {
    // The server goes away at the end of this block, and its address stays behind in `closed`.
    auto gone = page(true, true);
    closed = addrOf(*gone);
  }
  // The addresses fail one after another for different reasons: no listener, no X-Duvra, no
  // cookie. The last has both marks, so finding it shows that no earlier failure ends the search.
  auto found = runningClient({closed, addrOf(*other), addrOf(*noCookie), addrOf(*client)});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->base, "http://" + addrOf(*client));
  EXPECT_EQ(found->cookie, "tamsel_session=abc");
  EXPECT_TRUE(listenerIsOwnedBy(addrOf(*client), ::geteuid()));
  // The same live listener is refused for a different uid, so the result depends on the owner and
  // not on the port being open.
  EXPECT_FALSE(listenerIsOwnedBy(addrOf(*client), ::geteuid() + 1)) << "a client of someone else";
  EXPECT_FALSE(listenerIsOwnedBy(closed, ::geteuid()));
  EXPECT_FALSE(runningClient({addrOf(*other), addrOf(*noCookie)}));
}

TEST(RunningClient, CallAnswersAndRefusals) {
  base::http::Server srv([](base::http::ResponseWriter& w, base::http::Request& r) {
    w.header().Set("X-Duvra", "1");
    const std::string path(r.path());
    if (path == "/") {
      // Two Set-Cookie headers, one with an attribute, to show that they are joined and the
      // attribute is dropped.
      w.header().Add("Set-Cookie", "a=1");
      w.header().Add("Set-Cookie", "tamsel_session=s; HttpOnly");
      return w.WriteHeader(200);
    }
    if (path == "/echo") {
      // Sends back what arrived, so the test can check the request's headers and body from the
      // answer.
      w.WriteHeader(200);
      (void)w.Write(nlohmann::json{{"cookie", r.header().Get("Cookie")},
                                   {"tamsel", r.header().Get("X-Tamsel")},
                                   {"type", r.header().Get("Content-Type")},
                                   {"body", r.ReadBody(1 << 20).value_or("")}}
                        .dump());
      return;
    }
    if (path == "/refused") {
      w.WriteHeader(409);
      (void)w.Write(R"({"error":{"message":"answer the consent page first"}})");
      return;
    }
    if (path == "/big") {
      // The text is over 2 MiB and valid JSON as a whole, so only the reading limit can spoil it.
      w.WriteHeader(200);
      (void)w.Write("[\"" + std::string(2 << 20, 'x') + "\"]");
      return;
    }
    // Plain text with spaces around it, for the error that is built from the status and the
    // trimmed text.
    w.WriteHeader(404);
    (void)w.Write("  no such route\n");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto c = runningClient({addrOf(srv)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cookie, "a=1; tamsel_session=s");

  nlohmann::json got;
  ASSERT_TRUE(callClient(*c, "POST", "/echo", nlohmann::ordered_json{{"share", false}}, &got));
  EXPECT_EQ(got["cookie"], "a=1; tamsel_session=s");
  EXPECT_EQ(got["tamsel"], "1");
  EXPECT_EQ(got["type"], "application/json");
  EXPECT_EQ(got["body"], "{\"share\":false}");
  // With a null body the Content-Type must be gone; `got` is overwritten by each decoded answer.
  ASSERT_TRUE(callClient(*c, "GET", "/echo", nullptr, &got));
  EXPECT_EQ(got["type"], "");
  EXPECT_TRUE(callClient(*c, "GET", "/echo", nullptr, nullptr));

  auto refused = callClient(*c, "POST", "/refused", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "answer the consent page first");
  auto missing = callClient(*c, "GET", "/nothing", nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "404 Not Found: no such route");
  // The answer is cut at 1 MiB, which leaves no JSON to read.
  EXPECT_FALSE(callClient(*c, "GET", "/big", nullptr, &got));
  // The same cut answer succeeds without a target, because then nothing is parsed.
  EXPECT_TRUE(callClient(*c, "GET", "/big", nullptr, nullptr));
}

}  // namespace
}  // namespace client
