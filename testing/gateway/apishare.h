// The gateway's provider interface, for tests of `garnock api-share`:
//
//   POST /v1/apishare/poll        records the Authorization value and the claims, and holds
//                                 the poll until an offer is queued or the hold passes;
//                                 answers {"calls":[...]} with every queued offer
//   POST /v1/apishare/reply/{id}  records X-Upstream-Status, Content-Type, Authorization,
//                                 the body and its pieces in the order they arrived (the
//                                 first MiB of it; "bytes" counts all), as they arrive
//
// Test controls:
//   POST /standin/apishare/offer    an offer {"id","path","stream","body"}, or a list of
//                                   them handed out by one poll
//   POST /standin/apishare/hold     {"ms":N}: how long a poll waits for an offer (200 ms)
//   GET  /standin/apishare/replies  {"polls":[{"authorization","claims","ended"}],
//                                   "replies":[{"id","authorization","upstream_status",
//                                   "content_type","body","pieces","bytes","ended"}],
//                                   "max_open"}; with ?polls=N, ?ended_polls=N, ?started=N
//                                   (replies begun), ?replies=N (ended ones), ?max_open=N
//                                   (replies in flight at once) or ?text=T (in any reply so
//                                   far) it first waits, at most 30 s, until all of them hold
//
// A script for "/v1/apishare/poll" (POST /standin/script) answers the poll instead.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/handler.h"
#include "base/http/mux.h"

namespace standin::gateway {

class providerDesk {
 public:
  providerDesk();
  // The test controls.
  void Install(base::http::Mux& mux);
  // Whether the path is the desk's own: a poll or a reply.
  static bool Owns(std::string_view path);
  // Serves a poll or a reply with the caller's own request, so that a reply is read as it
  // arrives and a held poll ends when its caller goes away.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::gateway
