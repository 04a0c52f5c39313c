// A stand-in for the bot-sync relay, the outside service that carries one bot's sealed
// chunks and log entries between a person's machines. Rooms live in memory:
//
//   POST /sync/v1/{room}/has             {"hashes":[...]} -> 200 {"have":{"<hash>":true,...}}
//   PUT  /sync/v1/{room}/chunks/{hash}   stores the body (400 when its SHA-256 is not the hash)
//   GET  /sync/v1/{room}/chunks/{hash}   200 with the bytes, 404
//   GET  /sync/v1/{room}/log?after=N     200 {"entries":[...]} with a seq above N, by seq
//                                        then cipher hash
//   POST /sync/v1/{room}/log             one {"seq","cipher_hash","blob"}; 400 when the blob's
//                                        SHA-256 is not the cipher hash; kept once
//   POST /sync/v1/{room}/handoff         {"target":"<machine>"} -> 200, the target noted
//
// Every request must carry "Authorization: Bearer <token>" with the token it was started
// with; started with an empty token, it takes requests without the header. Requests outside
// "/standin/" are recorded with their header. Tests steer and read it in process or over HTTP:
//
//   POST /standin/script    {"method":"PUT","path":"/chunks/","status":204,...}: a fault
//                           (testing/standin/script.h), whose path is matched against the
//                           path after the room
//   GET  /standin/requests  {"requests":[{"method","path","query","header":{...},"body_size"}]}
//   POST /standin/reset     forgets every recorded request
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "testing/standin/script.h"

namespace standin::botsync_relay {

// The path of a fault is matched against the path after "/sync/v1/{room}".
using Fault = standin::Script;

struct Recorded {
  std::string method, path, query;
  std::map<std::string, std::string> header;
  std::string body;
};

class Relay {
 public:
  explicit Relay(std::string token);
  base::http::Handler handler();

  void AddFault(Fault f);
  std::vector<Recorded> Requests() const;
  void ResetRequests();
  // What a room holds.
  size_t Chunks(const std::string& room) const;
  size_t Entries(const std::string& room) const;
  std::vector<std::string> Handoffs(const std::string& room) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::botsync_relay
