// The client side of an append-only transparency log: one operation, Append, posts one
// statement to "<base>/append" with the log operator's bearer token and returns the index
// under which the log recorded it.
//
//   auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
//   auto index = tlog::Append(ctx, nullptr, "https://log.example/", token, statement);
//   cancel();
//   if (!index) return index.error();  // "tlog: append: 401 Unauthorized bad token"
//
// Only a 200 answer counts; any other status is an error that carries the first 256
// bytes of the log's answer. Nothing is retried. Append keeps no state and may run on
// several threads at once; the token never appears in an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tlog/statement.h"

namespace base::http {
class Client;
}

namespace tlog {

// Sends `statement` with `client`, or with the program's shared client when it is null;
// `ctx` bounds the whole exchange. Trailing "/" of `baseURL` are dropped before "/append"
// is added. A failure to send or to receive comes back as the client's error.
base::Result<int64_t> Append(const base::Context& ctx, base::http::Client* client, std::string_view baseURL,
                             std::string_view token, const Statement& statement);

}  // namespace tlog
