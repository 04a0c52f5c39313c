/*
 * Serves HTTP through a listener on a socket file in a temporary directory and asks it with curl,
 * which the machine must have, before and after a shutdown.
 */
#include "base/http/unix_listener.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/proc.h"

namespace base::http {
namespace {

TEST(ListenUnix, ServesHTTPOnTheSocketFileUntilShutdown) {
  base::fs::TempDir dir;
  const std::string sock = dir.Path("api.sock");
  auto l = ListenUnix(sock);
  ASSERT_TRUE(l) << l.error().message();
  Server srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.method() + " " + r.path()); },
             {.headerTimeout = kSecond * 30});
  ASSERT_TRUE(srv.Serve(*l));
  EXPECT_EQ(srv.address(), "unix:" + sock);
  for (int i = 0; i < 2; i++) {  // one connection each
    // The host x is not looked up, since curl connects to the socket file. The second request
    // shows that accepting goes on after the first.
    auto r = proc::Run(Background(), {.path = "curl", .args = {"-sS", "--unix-socket", sock, "http://x/a/b"}});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, "GET /a/b");
  }
  EXPECT_FALSE(ListenUnix(sock)) << "a path in use is not taken over";
  ASSERT_TRUE(srv.Shutdown(kSecond));
  auto r = proc::Run(Background(), {.path = "curl", .args = {"-sS", "--unix-socket", sock, "http://x/"}});
  EXPECT_FALSE(r.ok()) << "nothing accepts after the shutdown";
}

}  // namespace
}  // namespace base::http
