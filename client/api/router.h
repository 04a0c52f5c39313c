// The one road of every model request: whatever dialect a request came in, it is turned
// into an OpenAI-style request (method, API path, JSON body) and handed to `platformDo`,
// which answers it with an engine on this computer or with the platform gateway.
//
//   client::Router router(store, platform, runner);
//   auto answer = router.platformDo(r.context(), "POST", "/v1/chat/completions", body);
//   if (!answer) ...                       // engine failed to start, gateway unreachable
//   client::copyAnswer(w, *answer);        // status, a few headers, the body as it streams
//
// A local copy of a model gives way to a network model of the same name whose file
// differs (the network catalog, refreshed at most once a minute), unless the name is
// asked for with "local/" in front. The router holds no lock of its own over a request;
// the catalog is a map that is replaced, never changed, so a caller keeps using the one
// it got.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/time.h"
#include "client/engines/local_answer.h"
#include "client/engines/local_runner.h"
#include "client/models/local_model.h"
#include "client/platform/platform.h"
#include "client/settings/store.h"

namespace client {

// The router's refusals of a model request, which every dialect answers with the same
// status in its own error shape: no account key and no local model of the name (401),
// and a name that neither this computer nor the network knows (404). Their texts name
// the local models.
inline const base::Error& ErrSignedOut = base::Sentinel("sign in first");
inline const base::Error& ErrNoSuchModel = base::Sentinel("no such model");

// The status a dialect answers a failed `platformDo` with: 401 and 404 for the refusals
// above, 502 for anything else (the gateway could not be reached or read).
int routerFailureStatus(const base::Error& err);

// Network model id to its SHA-256 in lower case, empty when the gateway gave none.
using Catalog = std::shared_ptr<const std::map<std::string, std::string>>;

// What `localModel` decided.
struct localChoice {
  bool local = false;
  std::optional<LocalModel> model;
};

class Router {
 public:
  // `runner` may be absent: then every request goes to the network.
  Router(Store& store, std::shared_ptr<Platform> platform, std::shared_ptr<LocalRunner> runner);

  // Answers the request locally or through the gateway. `req` carries the engine wishes
  // of a dialect that has them (Ollama's num_ctx and keep_alive); without one a local
  // chat gets the context its body needs. A non-2xx status is an answer, not an error,
  // except the two refusals ErrSignedOut and ErrNoSuchModel (the gateway's 404 to a
  // model request), which are errors that wrap them.
  base::Result<LocalAnswer> platformDo(const base::Context& ctx, std::string_view method, std::string_view path,
                                       std::optional<std::string> body, std::optional<localReq> req = std::nullopt);

  localChoice localModel(std::string_view method, std::string_view path, std::string_view body);

  // What a signed-out request whose model is not local reads: that no local model has
  // its name (naming the local ones) and that network models need signing in.
  std::string signedOutText(std::string_view body);
  // What a request reads whose model the gateway does not know either: the same list of
  // the local ones, and the gateway's own words.
  std::string unknownModelText(std::string_view name, std::string_view gatewayText);

  // Answers the request on the engine of `model`, shaped as every local request is (one
  // system message first, the model's harness profile); never the network.
  base::Result<LocalAnswer> Local(const base::Context& ctx, std::string_view path, std::string body,
                                  const LocalModel& model, std::optional<localReq> req = std::nullopt);

  // The network catalog; none when not signed in or never fetched. Refreshes (waiting up
  // to 3 s) when the last attempt is a minute old.
  Catalog catalog();
  // Keeps a new catalog from the "data" list of a gateway model list.
  void noteCatalog(const nlohmann::json& data);
  // The name a local model is listed under: "local/<name>" when it conflicts with the
  // catalog.
  std::string listedName(const LocalModel& m, const Catalog& cat) const;
  // The listed names of the local models in the runner's order.
  std::vector<std::string> localNames(const Catalog& cat);

  // The model names of the Ollama listings: status 0 and the names, or an HTTP status
  // and a message.
  struct modelNames {
    std::vector<std::string> names;
    int status = 0;
    std::string message;
  };
  modelNames platformModels(const base::Context& ctx);

  Store& store;
  const std::shared_ptr<Platform> platform;
  const std::shared_ptr<LocalRunner> runner;

  // The clock of the catalog's age.
  const base::Clock* Clock = &base::SystemClock();

 private:
  base::Result<LocalAnswer> network(const base::Context& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string> body);
  // "the local ones: a, b" (at most ten, then how many more), or "there are none yet".
  std::string localList();

  std::mutex mu_;
  base::Time at_;  // guarded by mu_: the last refresh or attempt
  Catalog m_;      // guarded by mu_
};

// The paths that may run on a local engine (by POST only).
bool localCapablePath(std::string_view path);

// The error text of a gateway answer: its JSON "error" message, else the first 200
// bytes of the body, trimmed. Reads at most 64 KiB of the body.
std::string platformError(LocalAnswer& answer);

// Writes the answer to the caller: Content-Type, Cache-Control and Retry-After, the
// status, then the body in 8 KiB pieces with a flush after each, so streamed events pass
// as they come. Write errors are ignored; the caller's going away ends the body.
void copyAnswer(base::http::ResponseWriter& w, LocalAnswer& answer);

// The engine wishes of an Ollama request: "options"."num_ctx" and "keep_alive" (a
// number of seconds, or a duration text such as "5m" or "-1s", or digits as seconds).
localReq localReqFrom(const nlohmann::json& request);

// Now in UTC as RFC 3339 with up to nine fraction digits.
std::string nowRFC();

// The first `limit` bytes of the answer's body, whatever the body holds beyond them.
std::string readUpTo(LocalAnswer& answer, int64_t limit);

}  // namespace client
