// A stand-in for the hive dispatcher's blob store, the outside service that agent tasks
// keep their journals, leases and snapshots in:
//
//   PUT    /blobs/{id}            stores the body (400 when its SHA-256 is not the ID); 204
//   GET    /blobs/{id}            200 with the bytes, 404
//   HEAD   /blobs/{id}            204, 404
//   DELETE /blobs/{id}            204, 404
//   GET    /heads/{name}          200 {"version":N,"data":"<base64>"}; version 0 for a head
//                                 never written
//   POST   /heads/{name}?prev=N   the body becomes the head's data: 200 {"version":N+1},
//                                 409 when the head is not at version N
//
// The same routes answer under "/hive/store" too ("/hive/store/blobs/{id}", ...), where the
// dispatcher serves them beside its host routes.
//
// Every request must carry "Authorization: Bearer <token>" with the token it was started
// with (401 otherwise). Every request outside "/standin/" is recorded with its header.
// Tests steer and read it, in process or over HTTP:
//
//   POST /standin/script   {"method":"DELETE","path":"/blobs/","status":405,"body":"...",
//                          "count":1}  the next `count` requests (-1: all) whose method and
//                          path start match get this answer instead; with "append":"xy" the
//                          request is served and its answer body gets those bytes added
//   GET  /standin/requests {"requests":[{"method","path","query","header":{...},"body_size"}]}
//   POST /standin/reset    forgets every recorded request
//
// The same program serves the dispatcher's host routes and the library server
// (dispatcher.h).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/handler.h"
#include "testing/hive_store/dispatcher.h"
#include "testing/standin/script.h"

namespace standin::hive_store {

using Script = standin::Script;

struct Recorded {
  std::string method, path, query;
  std::map<std::string, std::string> header;
  size_t bodySize = 0;
  std::string body;
};

class HiveStore {
 public:
  explicit HiveStore(std::string token);
  base::http::Handler handler();

  void AddScript(Script s);
  std::vector<Recorded> Requests() const;
  void ResetRequests();
  Dispatcher& dispatcher();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace standin::hive_store
