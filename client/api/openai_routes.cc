/*
 * Serves the model list, chat, text completion and embedding requests by handing them to the
 * router, which picks a local engine or the gateway. The POST handlers read the whole body, turn
 * away a signed-out caller whose model is not local, and relay the answer through answerWith. The
 * list handler merges local entries, the gateway's list and the presets, and falls back to the
 * local part when the gateway fails. embed uses the same router but collects vectors into a
 * struct. The registered handlers hold the router and preset store by reference, so both must
 * outlive the mux.
 */
#include "client/api/openai_routes.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"
#include "client/api/reply.h"
#include "client/api/views.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

constexpr int64_t kModelListLimit = int64_t(1) << 20;
constexpr int64_t kEmbedAnswerLimit = int64_t(64) << 20;

// Turns an id of any JSON type into comparable text: a string gives its bare characters, and the
// number 7 gives 7, where a plain string read would throw.
std::string idText(const nlohmann::ordered_json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Answers the router's result: its error as 503 (a local engine) or 502 (the gateway),
// else the answer as it streams.
void answerWith(Router& router, ResponseWriter& w, const std::string& path, const std::string& body,
                base::Result<LocalAnswer> answer) {
  if (!answer) {
    // The routing question is asked again with the same path and body, so the body must be the one
    // platformDo was given.
    if (router.localModel("POST", path, body).local) return writeErr(w, 503, "local model: " + answer.error().message());
    if (const int status = routerFailureStatus(answer.error()); status != 502) {
      return writeModelRefusal(w, status, answer.error().message());
    }
    return writeErr(w, 502, platformFailure(answer.error()));
  }
  copyAnswer(w, *answer);
  answer->Close();
}

}  // namespace

// The entries come by value, so one caller can move a list in while localOnly keeps its const one.
nlohmann::ordered_json withPresets(nlohmann::ordered_json entries, PresetStore& presets) {
  for (const Preset& p : presets.List()) {
    entries.push_back(
        nlohmann::ordered_json{{"id", p.Name}, {"object", "model"}, {"owned_by", "preset"}, {"preset_of", p.Base}});
  }
  return entries;
}

void v1Models(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  const nlohmann::ordered_json local = localEntries(router, router.catalog());
  // The status and message are used only when there is nothing local to list; otherwise the caller
  // gets 200 with an offline mark.
  auto localOnly = [&](int status, const std::string& message) {
    if (local.empty()) return writeErr(w, status, message);
    writeJSON(w, 200, nlohmann::ordered_json{{"object", "list"}, {"data", withPresets(local, presets)}, {"offline", true}});
  };
  if (router.store.Key().empty()) return localOnly(401, "sign in first");
  auto answer = router.platformDo(r.context(), "GET", "/v1/models", std::nullopt);
  if (!answer) return localOnly(502, platformFailure(answer.error()));
  const std::string body = readUpTo(*answer, kModelListLimit);
  const int status = answer->status();
  answer->Close();
  nlohmann::ordered_json doc = status == 200 ? base::json::ParseLooseOrdered(body)
                                             : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  // A 200 whose body is not a JSON object also ends here and is relayed as received.
  if (status != 200 || !doc.is_object()) {
    // A gateway that is down does not hide the local models; a refused key still shows.
    if (!local.empty() && status >= 500) return localOnly(200, "");
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
    return;
  }
  const nlohmann::ordered_json data =
      doc.contains("data") && doc["data"].is_array() ? doc["data"] : nlohmann::ordered_json::array();
  // The catalog must be noted before localEntries runs again, because a local name that clashes
  // with a different network model is then listed as local/tiny, say.
  router.noteCatalog(base::json::ParseLoose(data.dump()));
  nlohmann::ordered_json merged = localEntries(router, router.catalog());
  std::set<std::string> localIDs;
  for (const auto& e : merged) localIDs.insert(idText(e["id"]));
  for (const auto& e : data) {
    // On an equal id the local entry wins. Network entries without an id are kept.
    if (e.is_object() && e.contains("id") && localIDs.contains(idText(e["id"]))) continue;
    merged.push_back(e);
  }
  doc["data"] = withPresets(std::move(merged), presets);
  writeJSON(w, 200, doc);
}

void v1Chat(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  auto body = readBodyOrFail(w, r, kModelBodyLimit);
  if (!body) return;
  // The body is rewritten only when a preset applied, so other requests go on byte for byte. Bytes
  // that are not valid UTF-8 are replaced in the dump instead of throwing.
  if (auto doc = base::json::ParseLooseOrdered(*body); doc.is_object() && presets.Apply(doc)) {
    *body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const std::string path = "/v1/chat/completions";
  // Checked after the preset was applied, so the base model decides whether the request is local.
  if (router.store.Key().empty() && !router.localModel("POST", path, *body).local) {
    return writeModelRefusal(w, 401, router.signedOutText(*body));
  }
  answerWith(router, w, path, *body, router.platformDo(r.context(), "POST", path, *body));
}

void v1PassThrough(Router& router, const std::string& path, ResponseWriter& w, Request& r) {
  auto body = readBodyOrFail(w, r, kModelBodyLimit);
  if (!body) return;
  if (router.store.Key().empty() && !router.localModel("POST", path, *body).local) {
    return writeModelRefusal(w, 401, router.signedOutText(*body));
  }
  answerWith(router, w, path, *body, router.platformDo(r.context(), "POST", path, *body));
}

embedResult embed(Router& router, const base::Context& ctx, const nlohmann::json& request, const nlohmann::json& input) {
  nlohmann::json req{{"model", request.is_object() && request.contains("model") ? request["model"] : nlohmann::json()},
                     {"input", input}};
  // The Ollama settings travel beside the body, which holds just the model and input.
  auto answer = router.platformDo(ctx, "POST", "/v1/embeddings", req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), localReqFrom(request));
  embedResult out;
  if (!answer) {
    out.status = routerFailureStatus(answer.error());
    out.message = answer.error().message();
    return out;
  }
  if (answer->status() != 200) {
    out.status = answer->status();
    out.message = platformError(*answer);
    answer->Close();
    return out;
  }
  auto text = answer->ReadAll(kEmbedAnswerLimit);
  answer->Close();
  auto doc = base::json::ParseLoose(text.value_or(""));
  try {
    // Thrown to share the catch below with missing or mistyped fields.
    if (!text || !doc.is_object()) throw std::runtime_error("shape");
    out.model = doc.value("model", "");
    for (const auto& d : doc.at("data")) out.embeddings.push_back(d.at("embedding").get<std::vector<double>>());
    if (doc.contains("usage") && doc["usage"].is_object()) out.promptTokens = doc["usage"].value("prompt_tokens", int64_t(0));
  } catch (const std::exception&) {
    // A fresh result drops vectors that were read before the fault.
    embedResult bad;
    bad.status = 502;
    bad.message = "unreadable answer";
    return bad;
  }
  return out;
}

void registerOpenAIRoutes(Router& router, PresetStore& presets, base::http::Mux& mux) {
  mux.Handle("GET /v1/models", [&router, &presets](ResponseWriter& w, Request& r) { v1Models(router, presets, w, r); });
  mux.Handle("POST /v1/chat/completions",
             [&router, &presets](ResponseWriter& w, Request& r) { v1Chat(router, presets, w, r); });
  for (const char* path : {"/v1/completions", "/v1/embeddings"}) {
    mux.Handle(std::string("POST ") + path,
               [&router, p = std::string(path)](ResponseWriter& w, Request& r) { v1PassThrough(router, p, w, r); });
  }
}

}  // namespace client
