#include "speech/server.h"

#include <cstdio>
#include <limits>

#include <httplib.h>

#include "speech/replies.h"

namespace speech {

size_t MebibytesLimit(uint64_t mib) {
  constexpr uint64_t kMiB = 1048576;
  if (mib > std::numeric_limits<size_t>::max() / kMiB) return std::numeric_limits<size_t>::max();
  return size_t(mib * kMiB);
}

int ServeSpeech(const ServeOptions& o) {
  httplib::Server server;
  server.set_payload_max_length(o.bodyLimit);
  // The layer writes a reply's head and body apart; with Nagle's wait on a kept-alive
  // connection the body sits out the client's delayed acknowledgement, some 40 ms a reply.
  server.set_tcp_nodelay(true);
  // A route answers one method only; the HTTP layer would otherwise answer HEAD from the
  // GET routes.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });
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
