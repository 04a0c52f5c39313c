// The program's one shared HTTP client, for callers that bring no client of their own.
//
// It has no time-out: the caller's context bounds each exchange. It pools connections
// like any Client and serves many threads at once.
//
//   auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
//   auto resp = base::http::DefaultClient().Post(ctx, url, "application/json", body);
//   cancel();
#pragma once

#include "base/http/client.h"

namespace base::http {

Client& DefaultClient();

}  // namespace base::http
