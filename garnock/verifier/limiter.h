// The verifier's rate limit: a token bucket per caller address, 20 requests at once and
// then one every 10 seconds. The buckets live in memory and are all dropped together when
// too many addresses hold one, so a caller cycling addresses cannot grow the map forever.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/time.h"

namespace garnock {

class verifierLimiter {
 public:
  explicit verifierLimiter(std::function<base::Time()> now) : now_(std::move(now)) {}
  // Whether the address may make one more request now; takes a token when it may.
  bool allow(const std::string& addr);

 private:
  struct vbucket {
    double tokens = 0;
    base::Time at{};
  };
  std::mutex mu_;
  std::function<base::Time()> now_;
  double perMin_ = 6;
  double burst_ = 20;
  std::map<std::string, vbucket> buckets_;
};

}  // namespace garnock
