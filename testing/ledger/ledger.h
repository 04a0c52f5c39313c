// A stand-in for the receipt ledger that nodes post their signed receipts to.
//
// "POST /v1/attestations" records the body it got and answers 200, unless the ledger was
// told to answer another status for the next N posts. Tests steer and read it over HTTP:
//
//   POST /standin/fail      {"status":503,"count":3}   the next 3 posts get 503
//   GET  /standin/received  {"received":[<body>,...],"posts":N,"max_in_flight":M,
//                            "connections":C,"repeats":R}
//
// "received" holds the bodies answered with success, in arrival order; "posts" counts
// every post; "max_in_flight" is the most posts it was serving at once; "connections" the
// distinct connections the posts came on. A `hold` keeps each post open that long before
// it is answered, so overlapping posts can be seen. With `refuseRepeats` a receipt whose
// request ID was recorded before is answered 409, as the real ledger answers a duplicate,
// and counted in "repeats" instead of recorded again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/tls.h"
#include "base/time.h"

namespace standin::ledger {

struct Options {
  int failStatus = 0;  // answered to the first `failCount` posts
  int failCount = 0;
  base::Duration hold;
  bool refuseRepeats = false;
};

class Ledger {
 public:
  explicit Ledger(Options o);
  base::http::Handler handler();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Mutual TLS for the stand-in, as the real ledger takes receipts: it presents `certPEM`
// (a component certificate of role "ledger", its chain after it) with the 64-byte Ed25519
// `key`, and admits only callers whose certificate chains to `caPEM` and names the role
// "node"; any other caller fails the handshake. Fails when the certificate is not the
// key's or not a ledger's.
base::Result<base::http::TLSServerConfig> MutualTLS(std::string_view certPEM, std::string_view key,
                                                    std::string_view caPEM);

}  // namespace standin::ledger
