/*
 * Runs the search and the calls against HTTP servers that the test itself opens on loopback, so
 * the ownership check meets sockets of the test's own user. The first test places unsuitable
 * addresses ahead of a suitable one; the second finds a single server and uses its routes to look
 * at the request sent and at how answers become values or errors.
 */
#include "client/clibase/running_client.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

// A stand-in page server: `duvra` marks it as a client, `cookie` hands out a session.
std::unique_ptr<base::http::Server> page(bool duvra, bool cookie) {
  auto s = std::make_unique<base::http::Server>([=](base::http::ResponseWriter& w, base::http::Request&) {
    if (duvra) w.header().Set("X-Duvra", "1");
    if (cookie) w.header().Add("Set-Cookie", "tamsel_session=abc; Path=/; HttpOnly");
    w.WriteHeader(200);
  });
  // Port 0 lets the system choose a free port, which addrOf reads back; it is therefore called
  // only after this.
  EXPECT_TRUE(s->Listen("127.0.0.1:0"));
  return s;
}

std::string addrOf(const base::http::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

TEST(RunningClient, TheFirstOwnPortThatAnswersAsAClient) {
  auto other = page(false, true);
  auto noCookie = page(true, false);
  auto client = page(true, true);
  const standin::ClosedPort refusing;
  const std::string closed = refusing.addr();
  // The suitable server comes last, so the search must pass over each earlier address for a
  // different reason: no listener, no "X-Duvra", no cookie.
  auto found = runningClient({closed, addrOf(*other), addrOf(*noCookie), addrOf(*client)});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->base, "http://" + addrOf(*client));
  EXPECT_EQ(found->cookie, "tamsel_session=abc");
  EXPECT_TRUE(listenerIsOwnedBy(addrOf(*client), ::geteuid()));
  // Another user is imitated by shifting the expected uid, not by running a server under a second
  // account.
  EXPECT_FALSE(listenerIsOwnedBy(addrOf(*client), ::geteuid() + 1)) << "a client of someone else";
  EXPECT_FALSE(listenerIsOwnedBy(closed, ::geteuid()));
  EXPECT_FALSE(runningClient({addrOf(*other), addrOf(*noCookie)}));
}

TEST(RunningClient, CallAnswersAndRefusals) {
  base::http::Server srv([](base::http::ResponseWriter& w, base::http::Request& r) {
    w.header().Set("X-Duvra", "1");
    const std::string path(r.path());
    if (path == "/") {
      w.header().Add("Set-Cookie", "a=1");
      w.header().Add("Set-Cookie", "tamsel_session=s; HttpOnly");
      return w.WriteHeader(200);
    }
    if (path == "/echo") {
      // Sends back what the server received, so the checks below see the headers and body as they
      // arrived.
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
      // The text is 2 MiB inside a complete JSON array, so it would parse if it were read whole.
      w.WriteHeader(200);
      (void)w.Write("[\"" + std::string(2 << 20, 'x') + "\"]");
      return;
    }
    w.WriteHeader(404);
    (void)w.Write("  no such route\n");
  });
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  auto c = runningClient({addrOf(srv)});
  ASSERT_TRUE(c);
  // Two Set-Cookie headers are joined in the order they came, without the HttpOnly attribute.
  EXPECT_EQ(c->cookie, "a=1; tamsel_session=s");

  nlohmann::json got;
  ASSERT_TRUE(callClient(*c, "POST", "/echo", nlohmann::ordered_json{{"share", false}}, &got));
  EXPECT_EQ(got["cookie"], "a=1; tamsel_session=s");
  EXPECT_EQ(got["tamsel"], "1");
  EXPECT_EQ(got["type"], "application/json");
  EXPECT_EQ(got["body"], "{\"share\":false}");
  ASSERT_TRUE(callClient(*c, "GET", "/echo", nullptr, &got));
  // With no body there is no Content-Type; the echo reports the absent header as an empty string.
  EXPECT_EQ(got["type"], "");
  EXPECT_TRUE(callClient(*c, "GET", "/echo", nullptr, nullptr));

  auto refused = callClient(*c, "POST", "/refused", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "answer the consent page first");
  auto missing = callClient(*c, "GET", "/nothing", nullptr, nullptr);
  ASSERT_FALSE(missing);
  // The answer is plain text, so the error is built from the status, and the blanks and line break
  // around the text are trimmed.
  EXPECT_EQ(missing.error().message(), "404 Not Found: no such route");
  // The answer is cut at 1 MiB, which leaves no JSON to read.
  EXPECT_FALSE(callClient(*c, "GET", "/big", nullptr, &got));
  // The same cut answer succeeds here, since without a target nothing is parsed.
  EXPECT_TRUE(callClient(*c, "GET", "/big", nullptr, nullptr));
}

}  // namespace
}  // namespace client
