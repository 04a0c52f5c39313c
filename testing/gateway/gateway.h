// A stand-in for the platform gateway that the client core calls: accounts, keys and
// recovery codes, the model API (with a streamed chat answer), a CA file, and failures on
// request. It speaks HTTPS under a throw-away authority whose certificate the test trusts,
// or plain HTTP.
//
// Every request outside "/standin/" is recorded. Tests steer and read it over HTTP:
//
//   POST /standin/script   {"path":"/v1/signup","status":409,"body":"...","count":1}
//                          the next `count` requests to `path` get this answer instead
//                          (-1: every one, until the next script for the path comes);
//                          "action":"reset" breaks the connection once the request is
//                          read, "action":"stream" answers the event stream below (a
//                          body's events, split at blank lines, in place of its pieces),
//                          "action":"cut" sends the body and then breaks the connection,
//                          "delay_ms" holds the answer back that long
//   GET  /standin/requests {"requests":[{"method","path","query","header":{...},"body"}]}
//   POST /standin/contribute {"controller","ca_pem","tokens":[...]} sets the join route:
//                          each POST "/v1/contribute" takes the next token (none left:
//                          an empty one) and names "/v1/contribute/ca.pem" as "ca_url",
//                          which serves "ca_pem"
//   POST /standin/models   {"data":[{"id":...},...]} is what "/v1/models" lists from now on
//   POST /standin/release  lets a held stream go on by one piece, or a held answer go
//                          "action":"apply" serves the request as usual for its effects
//                          (a merge still merges) and answers the script instead
//                          "hold":true holds a scripted stream as X-Standin-Hold does,
//                          and any other scripted answer until the next release (the
//                          release after its request came)
//
// Accounts: GET "/v1/account" names the key's tenant ("acct-" and the key, "try-..." for
// a trial key) and answers 401 for a key that a merge retired. GET "/v1/trial" hands out a
// challenge with 8 bits of difficulty; POST "/v1/trial" checks the proof of work
// (SHA-256 of challenge, ":" and nonce) and answers a trial key. E-mail codes are
// accepted without mail; the code "123456" installs and rotates. GET "/api/search" is the
// chat search service: it answers {"q": ..., "results": [...]} to a keyed request.
// POST "/api/client/heartbeat" (200) and POST "/telemetry/error" (202) take any body.
//
// POST "/v1/chat/completions" with "stream": true answers three "data:" events and
// "data: [DONE]", each flushed at once; with the request field "X-Standin-Hold: 1" it
// waits for one release before each event after the first, so a test can see each piece
// arrive before the next is sent.
//
// POST "/v1/embeddings" answers one vector per input, and spoils its answer on a script's
// request: embeddings.h.
//
// The gateway's provider interface for `garnock api-share` is its own part: apishare.h;
// so are the media routes, media.h, and the hive routes of the task owner's pages, hive.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/tls.h"
#include "testing/standin/authority.h"

namespace standin::gateway {

class Gateway {
 public:
  // `caPEM` is answered at GET "/ca.pem".
  explicit Gateway(std::string caPEM = "");
  base::http::Handler handler();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A fresh certificate authority and a server certificate under it for `dnsNames`,
// "127.0.0.1" and "::1".
using Authority = standin::Authority;
// The server certificate names `dnsNames`, "127.0.0.1" and "::1".
inline base::Result<Authority> NewAuthority(std::vector<std::string> dnsNames = {"localhost"}) {
  return standin::NewAuthority("gateway stand-in", std::move(dnsNames));
}

}  // namespace standin::gateway
