#include "speech/server.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <httplib.h>

#include "speech/guarded_server.h"
#include "speech/replies.h"

namespace speech {

size_t MebibytesLimit(uint64_t mib) {
  constexpr uint64_t kMiB = 1048576;
  if (mib > std::numeric_limits<size_t>::max() / kMiB) return std::numeric_limits<size_t>::max();
  return size_t(mib * kMiB);
}

int ServeSpeech(const ServeOptions& o) {
  // The starter's key, if it gave one, is not left for anything else in the process to find.
  std::string key;
  if (const char* k = std::getenv(kSpeechKeyEnv)) key = k;
  ::unsetenv(kSpeechKeyEnv);
  GuardedServer server({}, o.port, std::move(key));
  server.set_payload_max_length(o.bodyLimit);
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) { HealthReply(res); });
  const std::string& name = o.modelName;
  server.Get("/v1/models", [&name](const httplib::Request&, httplib::Response& res) { ModelListReply(res, name); });
  o.addWorkRoute(server);

  // The layer takes the port as a service name, and the resolver wraps one above 65535
  // round to a small port: refuse it rather than listen somewhere nobody asked for.
  bool ok = o.port > 0 && o.port <= 65535 && server.bind_to_port("127.0.0.1", o.port) && server.listen_after_bind();
  if (!ok) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d\n", o.program, o.port);
    return 1;
  }
  return 0;
}

}  // namespace speech
