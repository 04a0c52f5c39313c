// The serving half that both speech servers share: one cpp-httplib server on 127.0.0.1
// with a request-body limit, "/health", "/v1/models" and the program's work route, each
// for one method and one exact path. Whatever matches no route gets the HTTP layer's own
// 404, and a body above the limit its 413, both before any route runs.
//
//   std::mutex engineLock;
//   return ServeSpeech({.program = "duvra-tts", .port = o.port, .bodyLimit = 1 << 20,
//                       .modelName = name, .addWorkRoute = [&](httplib::Server& s) {...}});
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace speech {

struct ServeOptions {
  const char* program = "";  // for the "cannot listen" line
  int port = 0;
  size_t bodyLimit = 0;
  std::string modelName{};
  std::function<void(httplib::Server&)> addWorkRoute{};
};

// Serves until the listen loop ends: the exit code, 0 when it ended cleanly, 1 (with
// "<program>: cannot listen on 127.0.0.1:<port>") when binding or listening failed.
int ServeSpeech(const ServeOptions& options);

// The request-body limit of `mib` MiB, held at the largest size instead of wrapping.
size_t MebibytesLimit(uint64_t mib);

}  // namespace speech
