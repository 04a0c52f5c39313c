// Requests that come from a program of another user of this computer (uid 65534), for
// tests of servers that serve only their owner's programs. The http_probe program makes
// the request, started through setpriv, so the kernel sees another user at the far end.
//
//   if (!standin::CanActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
//   auto r = standin::CallAsAnotherUser("GET", "http://127.0.0.1:" + port + "/api/tags");
//   ASSERT_TRUE(r) << r.error().message();
//   EXPECT_EQ(r->status, 403);
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/header.h"

namespace standin {

struct ProbeReply {
  int status = 0;
  base::http::Header header;
  std::string body;
};

// Only root may become another user, and setpriv is what does it.
bool CanActAsAnotherUser();

// One request as uid 65534; `fields` are "Name: value" header lines. Fails when no answer
// came.
base::Result<ProbeReply> CallAsAnotherUser(const std::string& method, const std::string& url,
                                           const std::vector<std::string>& fields = {});

// Whether a program of uid 65534 opens a TCP connection to `address` ("127.0.0.1:P").
bool ConnectsAsAnotherUser(const std::string& address);

}  // namespace standin
