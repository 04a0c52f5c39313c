/*
 * Sends a model request either to an engine on this computer or to the platform gateway, and gives
 * back a LocalAnswer in both cases. `platformDo` asks `localModel` for the choice and then hands
 * over to `Local` or `network`. The choice can depend on the network catalog, which is itself
 * fetched through `platformDo`, as a GET that is not eligible for a local engine. The catalog and
 * the time of its last attempt are the state shared between requests, both under `mu_`. The free
 * functions read and copy answers and take engine wishes out of a request.
 */
#include "client/api/router.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/engines/chat_body.h"
#include "client/engines/harness_notes.h"
#include "client/fetch/unreachable.h"
#include "client/harness/harness_profile.h"

namespace client {
namespace {

constexpr base::Duration kCatalogAge = base::kMinute;
// `catalog` can run inside a model request, so this bounds how long a slow gateway holds that
// request up.
constexpr base::Duration kCatalogWait = base::kSecond * 3;
constexpr int64_t kModelListLimit = int64_t(1) << 20;
constexpr int64_t kErrorTextLimit = 64 * 1024;
constexpr std::string_view kLocalPrefix = "local/";

// The "data" list of a model list, or nothing.
std::optional<nlohmann::json> modelListData(LocalAnswer& answer) {
  // Reading stops at 1 MiB, so a longer list reaches the parser cut off. The answer is left open
  // for the caller to close.
  auto doc = base::json::ParseLoose(readUpTo(answer, kModelListLimit));
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) return std::nullopt;
  return doc["data"];
}

}  // namespace

// A read error ends the loop just as the end of the body does, so the caller gets what had arrived
// and cannot tell the two apart.
std::string readUpTo(LocalAnswer& answer, int64_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (int64_t(out.size()) < limit) {
    // The last read asks for no more than what is left: with a limit of 64 KiB and 60 KiB read, at
    // most 4 KiB.
    auto n = answer.Read(buf, size_t(std::min<int64_t>(sizeof buf, limit - int64_t(out.size()))));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// `platform` must be set, since `network` uses it unchecked; `runner` is tested before use where
// it may be absent.
Router::Router(Store& s, std::shared_ptr<Platform> p, std::shared_ptr<LocalRunner> r)
    : store(s), platform(std::move(p)), runner(std::move(r)) {}

// The match is exact, so a path with a query or a trailing slash goes to the network.
bool localCapablePath(std::string_view path) {
  return path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/embeddings" || path == "/infill";
}

localChoice Router::localModel(std::string_view method, std::string_view path, std::string_view body) {
  // This also ends a possible loop: `catalog` below fetches its list through `platformDo`, which
  // comes back here with a GET and returns at once.
  if (!runner || method != "POST" || !localCapablePath(path)) return {};
  const std::string name = modelOf(body);
  auto found = runner->Lookup(name);
  if (!found) return {};
  // The prefix settles the choice before the catalog is looked at, so such a request does not wait
  // for the gateway.
  if (name.starts_with(kLocalPrefix)) return {true, std::move(found)};
  // When the catalog has a "tiny" with another hash, the local copy is listed as "local/tiny"; a
  // request for "tiny" then does not match and goes to the network.
  if (!sameNameFold(name, listedName(*found, catalog()))) return {};
  return {true, std::move(found)};
}

int routerFailureStatus(const base::Error& err) {
  if (err.is(ErrSignedOut)) return 401;
  if (err.is(ErrNoSuchModel)) return 404;
  return 502;
}

std::string Router::localList() {
  constexpr size_t kNamed = 10;
  // Without a catalog the names come plain and no fetch is made for an error text. Twelve models
  // give ten names and " and 2 more".
  const std::vector<std::string> names = localNames(nullptr);
  std::string local = names.empty() ? "there are none yet" : "the local ones: ";
  for (size_t i = 0; i < names.size() && i < kNamed; i++) local += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) local += fmt::format(" and {} more", names.size() - kNamed);
  return local;
}

std::string Router::signedOutText(std::string_view body) {
  const std::string name = modelOf(body);
  if (name.empty()) return "sign in first";
  return fmt::format("no local model is named {} ({}); network models need you to sign in first", base::Quote(name),
                     localList());
}

std::string Router::unknownModelText(std::string_view name, std::string_view gatewayText) {
  std::string out = fmt::format("no local model is named {} ({}), and the network has no model of that name",
                                base::Quote(name), localList());
  if (!gatewayText.empty()) out += fmt::format(" (the gateway: {})", gatewayText);
  return out;
}

std::string Router::listedName(const LocalModel& m, const Catalog& cat) const {
  if (!cat || store.Key().empty()) return m.Name;
  auto it = cat->find(m.Name);
  // An empty network hash counts as a conflict, since nothing shows that the files are the same.
  // The hashes are compared as they stand, and `noteCatalog` stores the network's in lower case,
  // so the local one must be in lower case too.
  if (it != cat->end() && (it->second.empty() || it->second != m.SHA256)) return std::string(kLocalPrefix) + m.Name;
  return m.Name;
}

std::vector<std::string> Router::localNames(const Catalog& cat) {
  std::vector<std::string> out;
  if (!runner) return out;
  for (const LocalModel& m : runner->Models()) out.push_back(listedName(m, cat));
  return out;
}

Catalog Router::catalog() {
  // Signed out, a catalog kept from an earlier fetch is not used.
  if (store.Key().empty()) return nullptr;
  Catalog old;
  {
    // The lock covers just the age check and the time stamp, not the request. Callers that arrive
    // during the fetch find a fresh `at_` and go on with the old catalog instead of waiting.
    std::lock_guard lock(mu_);
    old = m_;
    if (Clock->Now() - at_ < kCatalogAge) return old;
    // Set before asking, so that a failure is not retried by every caller for a minute.
    at_ = Clock->Now();
  }
  // The fetch hangs on its own context, not on a caller's, because its result serves later
  // requests as well.
  auto [limited, cancel] = base::WithTimeout(base::Background(), kCatalogWait);
  auto answer = platformDo(limited, "GET", "/v1/models", std::nullopt);
  // Starting from the old catalog means that a failed or unreadable answer keeps the last good
  // one.
  Catalog out = old;
  if (answer && answer->status() == 200) {
    if (auto data = modelListData(*answer)) {
      noteCatalog(*data);
      // `noteCatalog` takes `mu_` itself and the mutex is not recursive, so the lock may be taken
      // only after that call.
      std::lock_guard lock(mu_);
      out = m_;
    }
  }
  if (answer) answer->Close();
  cancel();
  return out;
}

// Builds the new map before taking the lock. Entries without a text id are skipped, a repeated id
// keeps its last hash, and data that is no list leaves an empty catalog.
void Router::noteCatalog(const nlohmann::json& data) {
  auto m = std::make_shared<std::map<std::string, std::string>>();
  if (data.is_array()) {
    for (const auto& e : data) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
      std::string sha;
      if (e.contains("sha256") && e["sha256"].is_string()) sha = lowerASCII(e["sha256"].get<std::string>());
      (*m)[e["id"].get<std::string>()] = sha;
    }
  }
  std::lock_guard lock(mu_);
  m_ = std::move(m);
  // A list fetched for any purpose counts as a refresh, so the next fetch by `catalog` is put off
  // by a minute.
  at_ = Clock->Now();
}

Router::modelNames Router::platformModels(const base::Context& ctx) {
  // Signed out, the listing is this computer's models alone, as Ollama's own is.
  if (store.Key().empty()) return {localNames(nullptr), 0, ""};
  auto answer = platformDo(ctx, "GET", "/v1/models", std::nullopt);
  // With local models to show, a gateway failure is hidden behind them as status 0; the error
  // comes through when there are none.
  auto localOr = [&](int status, std::string message) -> modelNames {
    auto names = localNames(catalog());
    if (!names.empty()) return {std::move(names), 0, ""};
    return {{}, status, std::move(message)};
  };
  if (!answer) return localOr(502, answer.error().message());
  if (answer->status() != 200) {
    const int status = answer->status();
    // The message is read from the body, so this has to come before Close.
    std::string message = platformError(*answer);
    answer->Close();
    return localOr(status, std::move(message));
  }
  auto data = modelListData(*answer);
  answer->Close();
  if (!data) return {{}, 502, "unreadable model list"};
  // Noted first, so that `catalog` on the next line finds a fresh map and the local names are
  // judged against this very list.
  noteCatalog(*data);
  auto names = localNames(catalog());
  // A network model with the same file as a local one is listed once, under the local entry. On a
  // conflict both appear, as "local/tiny" and "tiny". The network names follow the local ones,
  // sorted and without duplicates.
  std::set<std::string> have(names.begin(), names.end());
  std::set<std::string> added;
  for (const auto& e : *data) {
    if (e.is_object() && e.contains("id") && e["id"].is_string() && !have.contains(e["id"].get<std::string>())) {
      added.insert(e["id"].get<std::string>());
    }
  }
  names.insert(names.end(), added.begin(), added.end());
  return {std::move(names), 0, ""};
}

base::Result<LocalAnswer> Router::platformDo(const base::Context& ctx, std::string_view method, std::string_view path,
                                             std::optional<std::string> body, std::optional<localReq> req) {
  const localChoice choice = localModel(method, path, body.value_or(""));
  if (choice.local) return Local(ctx, path, body.value_or(""), *choice.model, std::move(req));
  // `req` is not passed on: engine wishes have no effect on a request that goes to the gateway.
  return network(ctx, method, path, std::move(body));
}

base::Result<LocalAnswer> Router::Local(const base::Context& ctx, std::string_view path, std::string body,
                                        const LocalModel& model, std::optional<localReq> req) {
  // An mlx model gets the body as it came, with none of the shaping below and no context size
  // worked out for it.
  if (model.Engine == "mlx") return runner->Do(ctx, path, body, model, req.value_or(localReq{}));
  // The context is measured on the body as it arrived, before the steps below change it. A `req`
  // that was handed in is used as it is.
  if (!req) req = localReq{.NumCtx = ctxForBody(body)};
  if (path == "/v1/chat/completions") {
    body = systemFirst(body);
    const char* off = std::getenv("TEMBRA_NO_HARNESS");
    // Any non-empty value switches the profile off, even "0"; an empty one counts as unset.
    // `systemFirst` is applied either way.
    if (off == nullptr || *off == '\0') {
      const HarnessProfile profile = pickProfile(localProfiles(runner->Dir), model);
      if (!profile.Off) {
        body = applyProfile(body, profile);
        body = harnessNoteWith(body, profile.Notes);
      }
    }
  }
  return runner->Do(ctx, path, body, model, *req);
}

base::Result<LocalAnswer> Router::network(const base::Context& ctx, std::string_view method, std::string_view path,
                                          std::optional<std::string> body) {
  const std::string key = store.Key();
  if (key.empty()) return base::Error(signedOutText(body.value_or("")), ErrSignedOut);
  const std::string base = platform->Base();
  auto target = base::http::ParseURL(base);
  if (!target) return target.error();
  // The key goes to the gateway over https only, or to one on this computer.
  if (target->scheme != "https" && !(target->scheme == "http" && loopbackHost(target->hostname()))) {
    return base::Error("plain http is used only on this computer; the gateway address must begin with https://");
  }
  base::http::ClientRequest out;
  out.method = std::string(method);
  out.url = base + std::string(path);
  out.header.Set("Authorization", "Bearer " + key);
  // The name must be taken before the body is moved into the request, because the 404 case below
  // needs it.
  const std::string asked = modelOf(body.value_or(""));
  if (body) {
    out.header.Set("Content-Type", "application/json");
    out.body = std::move(*body);
  }
  // No time-out of its own: a streamed answer lasts as long as it lasts, and the
  // caller's context ends it.
  auto resp = platform->Transport()(ctx, std::move(out));
  if (!resp) return platformUnreachable(resp.error()).value_or(resp.error());
  // Status and header are taken out first, since `clientBody` takes over the response.
  const int status = resp->status();
  base::http::Header header = resp->header();
  LocalAnswer answer(status, std::move(header), clientBody(std::move(*resp)));
  // A model request the gateway answers 404 names a model it does not know.
  if (status == 404 && method == "POST" && localCapablePath(path) && !asked.empty()) {
    const std::string said = platformError(answer);
    answer.Close();
    return base::Error(unknownModelText(asked, said), ErrNoSuchModel);
  }
  return answer;
}

// Handles {"error":{"message":"x"}} and {"error":"x"}, both giving "x"; other shapes fall back to
// the raw text. It uses up the body, so the answer cannot be copied to a caller afterwards.
std::string platformError(LocalAnswer& answer) {
  const std::string text = readUpTo(answer, kErrorTextLimit);
  auto doc = base::json::ParseLoose(text);
  if (doc.is_object() && doc.contains("error")) {
    const auto& e = doc["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
  }
  return std::string(base::TrimSpace(std::string_view(text).substr(0, 200)));
}

void copyAnswer(base::http::ResponseWriter& w, LocalAnswer& answer) {
  for (const char* name : {"Content-Type", "Cache-Control", "Retry-After"}) {
    const std::string v = answer.header().Get(name);
    if (!v.empty()) w.header().Set(name, v);
  }
  // The headers must be set before this call, which sends them. Content-Length is not among those
  // copied.
  w.WriteHeader(answer.status());
  char buf[8192];
  for (;;) {
    auto n = answer.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    (void)w.Write(std::string_view(buf, *n));
    (void)w.Flush();
  }
}

localReq localReqFrom(const nlohmann::json& request) {
  localReq out;
  if (!request.is_object()) return out;
  if (auto o = request.find("options"); o != request.end() && o->is_object()) {
    if (auto n = o->find("num_ctx"); n != o->end() && n->is_number() && n->get<double>() > 0) {
      // The cap of 1 << 30 is applied before the cast, because converting a double too large for
      // an int is undefined. A fraction is cut off: 4096.7 gives 4096.
      out.NumCtx = int(std::min<double>(n->get<double>(), 1 << 30));
    }
  }
  auto k = request.find("keep_alive");
  if (k == request.end()) return out;
  auto seconds = [](double s) -> std::optional<base::Duration> {
    // An int64 holds about 9.22e18 nanoseconds, so 9.2e9 seconds is the largest round bound that
    // still fits. The finite check also catches "inf" and "nan", which strtod accepts.
    if (!std::isfinite(s) || std::fabs(s) > 9.2e9) return std::nullopt;
    return base::Duration::Nanoseconds(int64_t(s * 1e9));
  };
  if (k->is_number()) {
    out.KeepAlive = seconds(k->get<double>());
  } else if (k->is_string()) {
    const std::string text = k->get<std::string>();
    if (auto d = base::ParseDuration(text)) {
      out.KeepAlive = *d;
    } else if (!text.empty()) {
      char* end = nullptr;
      const double s = std::strtod(text.c_str(), &end);
      // The whole text must be a number: "300" gives 300 seconds, while "5x" stops at the "x" and
      // leaves KeepAlive unset.
      if (end == text.c_str() + text.size()) out.KeepAlive = seconds(s);
    }
  }
  return out;
}

// Reads the system clock itself, so setting a router's `Clock` does not change it.
std::string nowRFC() { return base::SystemClock().Now().RFC3339(); }

}  // namespace client
