/*
 * Answers Ollama's HTTP API from the models the router lists, the local library behind
 * `router.runner`, and the presets. ollamaMux binds methods and paths to handlers, and
 * registerOllamaRoutes puts one such mux behind the paths of a larger one. Handlers read JSON
 * through readObject or readJSON, which send the error themselves, so after a failed read a
 * handler must return without writing. The runner may be null and is checked before use. Failures
 * normally leave through ollamaErr, but a streamed pull has already sent its 200 and reports
 * trouble as a line of pullLines.
 */
#include "client/api/ollama_routes.h"

#include <sys/stat.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "client/api/anthropic_routes.h"
#include "client/api/ollama_chat.h"
#include "client/api/openai_routes.h"
#include "client/api/reply.h"
#include "client/api/views.h"
#include "client/models/gguf.h"
#include "client/models/pulled.h"
#include "client/pull/blobs.h"
#include "client/pull/pull.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// 1 MiB is enough for a create, since its JSON names files by digest and does not carry them.
constexpr int64_t kCreateLimit = int64_t(1) << 20;
// 1 TiB. The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
constexpr int64_t kBlobLimit = int64_t(1) << 40;

// The text of a member, or empty when it is absent or not text.
std::string text(const json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// "model", else "name".
std::string modelName(const json& body) {
  std::string name = text(body, "model");
  // An empty or non-text "model" falls through as well, so {"model": "", "name": "x"} gives "x".
  return name.empty() ? text(body, "name") : name;
}

std::string notFound(std::string_view name) { return "model '" + std::string(name) + "' not found"; }

}  // namespace

std::optional<json> readObject(ResponseWriter& w, Request& r, int64_t limit) {
  // A declared length over the limit is refused before the body is read, and ReadBody is held to
  // the same limit. Too long, unreadable and not an object all fall through to the single 400
  // below, so "[1]" is refused although it parses.
  if (r.contentLength() <= limit) {
    if (auto body = r.ReadBody(limit)) {
      auto doc = base::json::ParseLoose(*body);
      if (doc.is_object()) return doc;
    }
  }
  ollamaErr(w, 400, "unreadable request");
  return std::nullopt;
}

namespace {

void ollamaTags(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  auto listed = router.platformModels(r.context());
  // A failed listing ends the request, so the client never gets a list of presets alone.
  if (listed.status != 0) return ollamaErr(w, listed.status, listed.message);
  std::vector<std::string> names = std::move(listed.names);
  // Read once, so entries without a file time of their own all carry the same one.
  const std::string now = localRFC(base::SystemClock().Now().UnixSeconds());
  // Presets are appended without a check for duplicates: a preset that shares a model's name makes
  // a second entry.
  for (const Preset& p : presets.List()) names.push_back(p.Name);
  ordered_json models = ordered_json::array();
  for (const std::string& name : names) {
    ordered_json e{{"name", name}, {"model", name}, {"modified_at", now}, {"size", 0}, {"digest", ""},
                   {"details", defaultDetails()}};
    if (router.runner) {
      // The lookup goes by name alone, so a preset named like a local model also shows that
      // model's size, digest and details. Names the library does not hold keep the zero size and
      // default details set above.
      if (auto m = router.runner->Lookup(name)) {
        e["size"] = m->Size;
        e["digest"] = m->SHA256;
        e["details"] = localDetails(*m);
        struct stat st{};
        // The file's own modification time replaces `now`; when there is no path or stat fails,
        // `now` stays.
        if (!m->File.empty() && ::stat(m->File.c_str(), &st) == 0) e["modified_at"] = localRFC(st.st_mtim.tv_sec);
      }
    }
    models.push_back(std::move(e));
  }
  writeJSON(w, 200, ordered_json{{"models", std::move(models)}});
}

void ollamaShow(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body, kUnreadableModelRequest)) return;
  const std::string want = modelName(body);
  auto listed = router.platformModels(r.context());
  if (listed.status != 0) return ollamaErr(w, listed.status, listed.message);
  std::vector<std::string> names = std::move(listed.names);
  for (const Preset& p : presets.List()) {
    // Only the wanted preset is added, which is all the exact search below needs.
    if (p.Name == want) {
      names.push_back(p.Name);
      break;
    }
  }
  // This exact comparison decides whether the model exists. It must come before Lookup, which
  // ignores case and would accept "TINY" for "tiny".
  auto hit = std::find(names.begin(), names.end(), want);
  if (hit == names.end()) return ollamaErr(w, 404, notFound(want));
  if (router.runner) {
    if (auto m = router.runner->Lookup(*hit)) {
      auto facts = ggufOf(*m);
      ordered_json info = ordered_json::object();
      // Without readable GGUF facts the model still gets a 200, with an empty model_info and an
      // empty template.
      if (facts) {
        info["general.architecture"] = facts->Arch;
        // The keys carry the architecture as prefix: for Arch "llama" the length goes under
        // "llama.context_length". A length of zero is left out, not reported as 0.
        if (facts->ContextLen > 0) info[facts->Arch + ".context_length"] = facts->ContextLen;
        if (facts->EmbeddingLen > 0) info[facts->Arch + ".embedding_length"] = facts->EmbeddingLen;
      }
      return writeJSON(w, 200,
                       ordered_json{{"modelfile", ""},
                                    {"parameters", ""},
                                    {"template", facts ? facts->ChatTemplate : ""},
                                    {"details", localDetails(*m)},
                                    {"model_info", std::move(info)},
                                    {"capabilities", localCapabilities(*m)},
                                    {"modified_at", nowRFC()}});
    }
  }
  // Reached by presets and by listed models that the local library does not hold, and by every hit
  // when there is no runner. This answer has no modified_at.
  writeJSON(w, 200,
            ordered_json{{"modelfile", ""},
                         {"parameters", ""},
                         {"template", ""},
                         {"details", defaultDetails()},
                         {"model_info", ordered_json::object()},
                         {"capabilities", ordered_json::array({"completion"})}});
}

// `embed` with the body and the value under `inputKey`; true when it answered.
std::optional<embedResult> embedOf(Router& router, ResponseWriter& w, Request& r, const char* inputKey) {
  // An empty result means the error has already been sent, so the caller only returns; a filled
  // one means nothing has been written yet.
  auto body = readObject(w, r, kModelBodyLimit);
  if (!body) return std::nullopt;
  // A missing key is passed on as JSON null, leaving embed to judge it.
  const json input = body->contains(inputKey) ? (*body)[inputKey] : json();
  embedResult got = embed(router, r.context(), *body, input);
  if (got.status != 0) {
    ollamaErr(w, got.status, ollamaErrText(got.status, modelName(*body), got.message));
    return std::nullopt;
  }
  return got;
}

void ollamaEmbed(Router& router, ResponseWriter& w, Request& r) {
  auto got = embedOf(router, w, r, "input");
  if (!got) return;
  writeJSON(w, 200,
            ordered_json{{"model", got->model}, {"embeddings", got->embeddings}, {"prompt_eval_count", got->promptTokens}});
}

void ollamaEmbeddings(Router& router, ResponseWriter& w, Request& r) {
  auto got = embedOf(router, w, r, "prompt");
  if (!got) return;
  // This form carries a single vector, so only the first is sent. No vectors at all gives [], and
  // the check keeps front() off an empty list.
  ordered_json first = got->embeddings.empty() ? ordered_json::array() : ordered_json(got->embeddings.front());
  writeJSON(w, 200, ordered_json{{"embedding", std::move(first)}});
}

void emptyOK(ResponseWriter& w) {
  w.WriteHeader(200);
}

void ollamaDelete(Router& router, ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body, kUnreadableModelRequest)) return;
  const std::string name = modelName(body);
  if (!router.runner) return ollamaErr(w, 404, notFound(name));
  if (auto d = router.runner->Delete(name); !d) {
    // A model that was not pulled, such as one found in Ollama's own store, counts as missing
    // (404); any other failure is a 500.
    return ollamaErr(w, d.error().is(errNotPulled) ? 404 : 500, d.error().message());
  }
  emptyOK(w);
}

void ollamaCopy(Router& router, ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body, kUnreadableModelRequest)) return;
  const std::string source = text(body, "source");
  // Looking the source up first lets an unknown one answer 404, while what Copy itself refuses
  // becomes a 400. A missing destination reaches Copy as an empty string.
  if (!router.runner || !router.runner->Lookup(source)) return ollamaErr(w, 404, notFound(source));
  if (auto c = router.runner->Copy(source, text(body, "destination")); !c) return ollamaErr(w, 400, c.error().message());
  emptyOK(w);
}

bool nonEmpty(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  // "", {} and [] count as empty, as null does above. Numbers and booleans count as filled, even 0
  // and false.
  if (it->is_string() || it->is_object() || it->is_array()) return !it->empty();
  return true;
}

// The preset that a create with a system text or parameters stands for.
Preset presetOfCreate(const json& body) {
  Preset p{.Name = text(body, "model"), .Base = text(body, "from"), .System = text(body, "system")};
  if (auto it = body.find("parameters"); it != body.end() && it->is_object()) {
    const json& params = *it;
    // A parameter that is missing or not a number leaves its field unset without an error, and
    // parameters other than these three are dropped.
    if (params.contains("temperature") && params["temperature"].is_number()) p.Temperature = params["temperature"].get<double>();
    if (params.contains("top_p") && params["top_p"].is_number()) p.TopP = params["top_p"].get<double>();
    if (params.contains("num_predict") && params["num_predict"].is_number()) {
      // Going through double accepts fractions and cuts them toward zero: 64.9 becomes 64.
      p.MaxTokens = int64_t(params["num_predict"].get<double>());
    }
  }
  return p;
}

void ollamaCreate(Router& router, PresetStore& presets, ResponseWriter& w, Request& r) {
  auto body = readObject(w, r, kCreateLimit);
  if (!body) return;
  const std::string model = text(*body, "model");
  if (model.empty()) return ollamaErr(w, 400, "model is required");
  if (!router.runner) return ollamaErr(w, 503, "local models are off");
  // These are refused, not ignored, so a client does not get a success for a model that lacks what
  // it asked for.
  if (!text(*body, "template").empty() || nonEmpty(*body, "adapters") || nonEmpty(*body, "messages") ||
      !text(*body, "quantize").empty()) {
    return ollamaErr(w, 400, "TEMPLATE, ADAPTER, MESSAGE and quantize are not supported: the model's own chat template is used");
  }
  // Extras choose the road below: {"model": "terse", "from": "tiny", "system": "Be terse."}
  // becomes a preset on tiny, and the same request without "system" copies tiny to terse.
  const bool extras = !text(*body, "system").empty() || nonEmpty(*body, "parameters");
  const std::string from = text(*body, "from");
  base::Result<void> done;
  // An absent or empty "files" means the model is built from "from".
  if (!nonEmpty(*body, "files")) {
    if (from.empty()) return ollamaErr(w, 400, "FROM is required");
    done = extras ? presets.Set(presetOfCreate(*body)) : router.runner->Copy(from, model);
  } else {
    const json& files = (*body)["files"];
    // An import takes exactly one file and nothing else, because Import receives only a model name
    // and a digest and has no place for a base, system text or parameters.
    if (!files.is_object() || files.size() != 1 || !from.empty() || extras) {
      return ollamaErr(w, 400, "import one GGUF file on its own; then put SYSTEM and PARAMETER in a second model FROM it");
    }
    const json& digest = files.begin().value();
    // The file name, which is the key, is not used; only the digest counts. A digest that is not
    // text is passed as an empty string.
    done = Import(*router.runner, model, digest.is_string() ? digest.get<std::string>() : "");
  }
  // The copy, preset and import roads share this exit, so a failure of any of them answers 400.
  if (!done) return ollamaErr(w, 400, done.error().message());
  writeJSON(w, 200, ordered_json{{"status", "success"}});
}

void ollamaPull(Router& router, ResponseWriter& w, Request& r) {
  json body;
  if (!readJSON(w, r, body, kUnreadableModelRequest)) return;
  const std::string name = modelName(body);
  if (!router.runner || name.empty()) return ollamaErr(w, 400, "model is required");
  bool stream = true;
  if (body.is_object()) {
    // Streaming is the default and only a JSON boolean changes it: {"stream": "false"} still
    // streams.
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) stream = it->get<bool>();
  }
  // The pull runs under the request's context: a client that goes away cancels it, and
  // the part file stays for the next try.
  Fetcher f = NewPullFetcher();
  if (!stream) {
    auto got = Pull(*router.runner, r.context(), f, name, nullptr);
    // Without streaming the status is still open, so an unknown model can answer 400 and other
    // failures 502.
    if (!got) return ollamaErr(w, got.error().is(ErrUnknownModel) ? 400 : 502, got.error().message());
    return writeJSON(w, 200, ordered_json{{"status", "success"}});
  }
  w.header().Set("Content-Type", "application/x-ndjson");
  // The status goes out before the pull starts, so the client sees progress at once. From here a
  // failure can only be told as an error line, never as another status.
  w.WriteHeader(200);
  (void)w.Flush();
  pullLines lines(w);
  auto got = Pull(*router.runner, r.context(), f, name,
                  [&lines](const std::string& status, int64_t done, int64_t total) { lines.report(status, done, total); });
  if (!got) lines.fail(got.error().message());
}

void ollamaBlobHead(Router& router, ResponseWriter& w, Request& r) {
  const bool known = router.runner && HasBlob(router.runner->Dir, r.PathValue("digest"));
  w.WriteHeader(known ? 200 : 404);
}

void ollamaBlobPut(Router& router, ResponseWriter& w, Request& r) {
  if (!router.runner) return ollamaErr(w, 503, "local models are off");
  // Refuses by the declared length before anything is stored; the counter below covers what is
  // really read.
  if (r.contentLength() > kBlobLimit) return ollamaErr(w, 400, base::http::ErrBodyTooLarge.message());
  // Passed through piece by piece: a blob of many gigabytes is never held here.
  int64_t seen = 0;
  auto read = [&r, &seen](char* buf, size_t n) -> base::Result<size_t> {
    auto got = r.Read(buf, n);
    if (!got) return got;
    seen += int64_t(*got);
    // Counted after each piece, so the limit holds whatever length was declared. The error
    // returned here goes to PutBlob, whose failure is answered below.
    if (seen > kBlobLimit) return base::http::ErrBodyTooLarge;
    return got;
  };
  if (auto put = PutBlob(router.runner->Dir, r.PathValue("digest"), r.contentLength(), read); !put) {
    // A full disk is told apart as 507; every other failure, the size limit included, is a 400.
    return ollamaErr(w, put.error().is(ErrNoSpace) ? 507 : 400, put.error().message());
  }
  w.WriteHeader(201);
}

}  // namespace

void pullLines::report(const std::string& status, int64_t completed, int64_t total) {
  const base::Time now = clock_.Now();
  // With "pulling ab" at 10 of 100 written at 0 ms, 20 at 200 ms is skipped, 30 at 600 ms is
  // written, and 100 of 100 at 650 ms is written because it is complete. The first report always
  // passes, as at_ is still empty, and so does one without a total.
  if (status == last_ && total > 0 && completed < total && at_ && now - *at_ < base::kMillisecond * 500) return;
  // Set only when a line is written. Updating them on skipped reports too would keep pushing the
  // 500 ms window forward, and frequent reports could silence a long download.
  last_ = status;
  at_ = now;
  ordered_json line{{"status", status}};
  if (total > 0) {
    // "pulling " is 8 characters long, so "pulling ab12" gives the digest "sha256:ab12".
    if (status.starts_with("pulling ")) line["digest"] = "sha256:" + status.substr(8);
    line["total"] = total;
    line["completed"] = completed;
  }
  writeLine(w_, line);
}

void pullLines::fail(std::string_view message) { writeLine(w_, ordered_json{{"error", message}}); }

const std::vector<std::string_view>& ollamaPaths() {
  // A new /api route in ollamaMux needs its path here too, or registerOllamaRoutes will not
  // forward it.
  static const std::vector<std::string_view> paths = {"/api/chat",   "/api/generate", "/api/tags",       "/api/show",
                                                      "/api/ps",     "/api/version",  "/api/embed",      "/api/pull",
                                                      "/api/delete", "/api/copy",     "/api/embeddings", "/api/create",
                                                      "/api/blobs/"};
  return paths;
}

void ollamaErr(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ordered_json{{"error", message}});
}

std::string ollamaErrText(int status, std::string_view model, std::string_view message) {
  // Only a 404 is reworded: for model "x" and message "gone" it gives "model 'x' not found: gone".
  if (status != 404) return std::string(message);
  return notFound(model) + ": " + std::string(message);
}

void ollamaRouterErr(ResponseWriter& w, std::string_view model, const base::Error& err) {
  const int status = routerFailureStatus(err);
  ollamaErr(w, status, ollamaErrText(status, model, err.message()));
}

ordered_json defaultDetails() {
  return ordered_json{{"parent_model", ""}, {"format", "gguf"},        {"family", ""},
                      {"families", nullptr}, {"parameter_size", ""}, {"quantization_level", ""}};
}

std::string localRFC(int64_t unixSeconds) {
  std::time_t t = unixSeconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  // strftime gives "+0200"; RFC 3339 wants "+02:00".
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

base::http::Mux ollamaMux(Router& router, PresetStore& presets, std::string version) {
  base::http::Mux mux;
  Router* rt = &router;
  PresetStore* ps = &presets;
  mux.Handle("GET /api/version", [version](ResponseWriter& w, Request&) {
    writeJSON(w, 200, ordered_json{{"version", version}});
  });
  mux.Handle("GET /api/tags", [rt, ps](ResponseWriter& w, Request& r) { ollamaTags(*rt, *ps, w, r); });
  mux.Handle("GET /api/ps", [rt](ResponseWriter& w, Request&) { writeJSON(w, 200, ordered_json{{"models", localLoaded(*rt)}}); });
  mux.Handle("POST /api/show", [rt, ps](ResponseWriter& w, Request& r) { ollamaShow(*rt, *ps, w, r); });
  // Chat and generate share one handler and differ only in the mode passed.
  mux.Handle("POST /api/chat", [rt, ps](ResponseWriter& w, Request& r) { ollamaChat(*rt, *ps, w, r, ollamaMode::chat); });
  mux.Handle("POST /api/generate",
             [rt, ps](ResponseWriter& w, Request& r) { ollamaChat(*rt, *ps, w, r, ollamaMode::generate); });
  mux.Handle("POST /api/embed", [rt](ResponseWriter& w, Request& r) { ollamaEmbed(*rt, w, r); });
  mux.Handle("POST /api/pull", [rt](ResponseWriter& w, Request& r) { ollamaPull(*rt, w, r); });
  mux.Handle("DELETE /api/delete", [rt](ResponseWriter& w, Request& r) { ollamaDelete(*rt, w, r); });
  mux.Handle("POST /api/copy", [rt](ResponseWriter& w, Request& r) { ollamaCopy(*rt, w, r); });
  mux.Handle("POST /api/embeddings", [rt](ResponseWriter& w, Request& r) { ollamaEmbeddings(*rt, w, r); });
  mux.Handle("POST /api/create", [rt, ps](ResponseWriter& w, Request& r) { ollamaCreate(*rt, *ps, w, r); });
  mux.Handle("HEAD /api/blobs/{digest}", [rt](ResponseWriter& w, Request& r) { ollamaBlobHead(*rt, w, r); });
  mux.Handle("POST /api/blobs/{digest}", [rt](ResponseWriter& w, Request& r) { ollamaBlobPut(*rt, w, r); });
  registerAnthropicRoutes(router, presets, mux);
  return mux;
}

void registerOllamaRoutes(Router& router, PresetStore& presets, std::string version, base::http::Mux& mux) {
  // Each forwarding handler holds a share of this mux, which keeps it alive after this function
  // returns.
  auto ollama = std::make_shared<base::http::Mux>(ollamaMux(router, presets, std::move(version)));
  for (std::string_view path : ollamaPaths()) {
    // The path is mounted without a method, so the inner mux is the one that matches methods.
    mux.Handle(path, [ollama](ResponseWriter& w, Request& r) { ollama->ServeHTTP(w, r); });
  }
}

}  // namespace client
