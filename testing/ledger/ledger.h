// A stand-in for the receipt ledger that nodes post their signed receipts to and the
// controller reads them back from.
//
// "POST /v1/attestations" records the body it got and answers 200, unless the ledger was
// told to answer another status for the next N posts. "GET /v1/records?from=F&dfrom=D&limit=L"
// lists the received receipts as records in arrival order from position F, at most L of
// them, and the disputes alike from D:
//
//   {"records":[{"index":0,"request_id":"r1","node_id":"n","input_tokens":12,"output_tokens":4,
//                "time":"2026-03-01T10:00:00Z"}],"next":1,"size":1,
//    "disputes":[{"index":0,"request_id":"r2","node_id":"n"}],"dnext":1,"dsize":1}
//
// Tests steer and read it over HTTP:
//
//   POST /standin/fail      {"status":503,"count":3}   the next 3 receipt posts get 503;
//                           with "route":"GET /v1/records" the next 3 record reads instead
//   POST /standin/dispute   {"request_id":"r2","node_id":"n"}   appends a dispute
//   POST /standin/reset     forgets every receipt, record and dispute, as a ledger that
//                           was reset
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

// Mutual TLS for the stand-in, as the real ledger serves: it presents `certPEM` (a
// component certificate of role "ledger", its chain after it) with the 64-byte Ed25519
// `key`, and admits only callers whose certificate chains to `caPEM` and names the role
// "node" or "controller"; any other caller fails the handshake. Receipts are then taken
// from nodes only and records read by the controller only (403 otherwise). Fails when the
// certificate is not the key's or not a ledger's.
base::Result<base::http::TLSServerConfig> MutualTLS(std::string_view certPEM, std::string_view key,
                                                    std::string_view caPEM);

}  // namespace standin::ledger
