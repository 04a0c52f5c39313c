// The one exchange under every dispatcher request: the bearer token, "Content-Type:
// application/json" on every request, and at most 64 MiB of the answer read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace base::http {
class Client;
}

namespace agent {

struct hiveAnswer {
  int status = 0;
  std::string body;
  std::optional<base::Error> readError;  // the bytes read before it are in body
};

// The address: the base less one trailing "/" and the path.
std::string hiveURL(std::string_view base, std::string_view path);
// A fresh client with the dispatcher's default time-out.
std::shared_ptr<base::http::Client> newHiveClient();

base::Result<hiveAnswer> hiveExchange(const base::Context& ctx, base::http::Client& client, std::string_view base,
                                      std::string_view token, std::string_view method, std::string_view path,
                                      const nlohmann::ordered_json* request);

}  // namespace agent
