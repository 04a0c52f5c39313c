// A stand-in for the transparency log that the controller publishes allowed and revoked
// software images to.
//
// "POST /append" wants "Authorization: Bearer <token>" (with `token` set, exactly that
// token, else any); it enters the body as the log's next statement and answers 200 with
// {"index":N} (or {"Index":N} with indexKey "Index"), N counting from `first`. Tests steer
// and read it over HTTP:
//
//   POST /standin/answer    {"status":204,"count":1,"body":""}   the next post gets 204
//                           with that body verbatim and is not entered
//   GET  /standin/received  {"received":[{"target":…,"authorization":…,"content_type":…,
//                            "body":…,"status":…},…],"stray":[…],"entries":N}
//
// "received" lists every append post in arrival order with what it carried and the status
// it got; "stray" lists the targets of requests for any other path, so a client that
// posts to the wrong place shows. A `hold` keeps each post open that long, or until its
// caller goes away, before it is answered. The stand-in never prints what it received.
//
// The log as readers see it: every statement entered is an entry, read back as base64.
//
//   GET  /checkpoint        {"checkpoint":{"origin","size","root","time"},"sigs":[{"name","sig"}]}
//                           the RFC 6962 root of the entries in hex, signed over the
//                           checkpoint text by the log's key and by each witness's
//   GET  /entries?start=A&end=B   {"entries":[base64,…]} the entries A to B-1
//   POST /standin/entries   {"entries":[base64,…]} replaces every entry, so a test can
//                           shrink the log or rewrite its history
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/handler.h"
#include "base/time.h"

namespace standin::tlog {

struct Options {
  std::string token;               // empty: any bearer token is taken
  std::string indexKey = "index";  // the member name of the index in the answer
  int64_t first = 0;               // the index of the first statement entered
  int failStatus = 0;              // answered to the first `failCount` posts
  int failCount = 0;
  base::Duration hold;
  // The checkpoint's signers: Ed25519 private keys (64 bytes), each under its name.
  struct Signer {
    std::string name, key;
  };
  std::string origin = "log.test";
  std::string time = "2026-05-01T12:00:00Z";
  std::vector<Signer> signers;
};

// The first line of the signed checkpoint text.
inline constexpr std::string_view kCheckpointHeader = "tembra-tlog-checkpoint/v1";

// The RFC 6962 tree hash of `entries`.
std::string MerkleRoot(const std::vector<std::string>& entries);

class Log {
 public:
  explicit Log(Options o);
  base::http::Handler handler();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::tlog
