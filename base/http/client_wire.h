// The client's own HTTP/1.1 over plain TCP (ClientOptions::plainWire): one write per
// request, the answer parsed straight from the socket into the reader's buffer, and
// keep-alive connections pooled per host. Private to base/http.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/http/client.h"
#include "base/http/url.h"

namespace base::http::internal {

// Idle keep-alive connections, per "host:port".
class WirePool {
 public:
  WirePool(int maxIdlePerHost, Duration idleLife);
  ~WirePool();
  // An idle connection to `key` that still looks open, or -1.
  int take(const std::string& key);
  // Keeps an open connection for the next request to `key`, or closes it.
  void put(const std::string& key, int fd);
  void closeIdle();

 private:
  struct Idle {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
  };
  const size_t max_;
  const std::chrono::steady_clock::duration life_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

// "Post" for "POST": how a request's errors name its method.
std::string OpName(const std::string& method);

Result<ClientResponse> WireSend(const std::shared_ptr<WirePool>& pool, const ClientOptions& opts, const Context& ctx,
                                ClientRequest req, const URL& url);

}  // namespace base::http::internal
