/*
 * Serves the pasted model address: the handler checks the body, runs recommendForURL for this
 * computer's machine plan under one overall time limit, and replies with the result as JSON or
 * with a 400.
 */
#include "client/modelurl/route.h"

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/api/reply.h"
#include "client/modelurl/recommend.h"
#include "client/pull/endpoints.h"

namespace client {

base::Duration& modelURLLimit() {
  // Handed out by reference to one static value, so a changed limit holds for requests that come
  // later.
  static base::Duration limit = base::kSecond * 120;
  return limit;
}

base::http::Handler modelURL(std::shared_ptr<machineCache> machine) {
  return [machine](base::http::ResponseWriter& w, base::http::Request& r) {
    constexpr std::string_view kAsk = "请贴一个模型网址";
    auto body = r.ReadBody(4096);
    if (!body) return writeErr(w, 400, kAsk);
    const nlohmann::json in = base::json::ParseLoose(*body);
    if (!in.is_object() || !in.contains("url") || !in["url"].is_string()) return writeErr(w, 400, kAsk);
    const std::string url = in["url"].get<std::string>();
    if (url.find_first_not_of(" \t\r\n") == std::string::npos) return writeErr(w, 400, kAsk);
    auto [ctx, cancel] = base::WithTimeout(r.context(), modelURLLimit());
    // Every request of the recommendation carries its own limit, so the client has none.
    base::http::Client http(endpointsForPulls().client);
    urlResult res;
    auto done = recommendForURL(ctx, http, url, planMachine(machine->get()), res);
    // Cancelled only after the recommendation has returned, since its requests run under ctx.
    cancel();
    if (!done) return writeErr(w, 400, done.error().message());
    writeJSON(w, 200, ToJSON(res));
  };
}

}  // namespace client
