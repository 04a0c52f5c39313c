// A stand-in for the receipt ledger that nodes post their signed receipts to.
//
// "POST /v1/attestations" records the body it got and answers 200, unless the ledger was
// told to answer another status for the next N posts. Tests steer and read it over HTTP:
//
//   POST /standin/fail      {"status":503,"count":3}   the next 3 posts get 503
//   GET  /standin/received  {"received":[<body>,...],"posts":N,"max_in_flight":M}
//
// "received" holds the bodies answered with success, in arrival order; "posts" counts
// every post; "max_in_flight" is the most posts it was serving at once. A `hold` keeps
// each post open that long before it is answered, so overlapping posts can be seen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "base/time.h"

namespace standin::ledger {

struct Options {
  int failStatus = 0;  // answered to the first `failCount` posts
  int failCount = 0;
  base::Duration hold;
};

class Ledger {
 public:
  explicit Ledger(Options o);
  base::http::Handler handler();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::ledger
