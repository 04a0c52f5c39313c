// Answers a test scripts into a stand-in in place of its own: the next `count` requests
// whose method and path start match get `status` and `body`, or, with `append`, are served
// as usual and get those bytes added to the answer. Stand-ins take scripts in process and
// as the JSON body of their "POST /standin/script" route:
//
//   {"method":"PUT","path":"/chunks/","status":204,"body":"...","append":"xy","count":1}
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace standin {

struct Script {
  std::string method{};  // empty: any
  std::string path{};    // the start of the path; empty: any
  int status = 200;
  std::string body{};
  std::string append{};  // when set: serve as usual, then add these bytes to the answer
  int count = 1;         // -1: every matching request
};

// The JSON form above; "bad script" when it is not an object.
base::Result<Script> ParseScript(std::string_view json);

// The scripts waiting, in the order they came; safe from many threads.
class Scripts {
 public:
  void Add(Script s);
  // The first script that matches, counted down (and dropped once spent).
  std::optional<Script> Take(std::string_view method, std::string_view path);

 private:
  std::mutex mu_;
  std::deque<Script> waiting_;
};

}  // namespace standin
