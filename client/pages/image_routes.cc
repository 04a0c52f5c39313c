// "POST /v1/images/generations" and "POST /api/image/install": pictures of the local kit
// are drawn by the engine on this computer once it is installed; every other picture
// request goes to the gateway with the stored key.
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "base/strings.h"
#include "client/helpers/local_image.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// 1 << 20 is 1048576 bytes. A body that ReadBody does not return within this limit ends the
// request with 413, before its JSON is looked at.
constexpr int64_t kImageBodyLimit = int64_t(1) << 20;

// The fields of a picture request; a field of another type is left empty.
struct imageRequest {
  std::string Model;
  std::string Prompt;
  int64_t N = 0;
  std::string Size;
  std::string ResponseFormat;
};

// Parsing works on a copy of the fields, so the raw body stays untouched and can still be passed
// on. A body that is not a JSON object gives a request with empty fields rather than an error.
imageRequest readImageRequest(std::string_view body) {
  imageRequest out;
  const nlohmann::json v = base::json::ParseLoose(body);
  if (!v.is_object()) return out;
  auto text = [&v](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.Model = text("model");
  out.Prompt = text("prompt");
  out.Size = text("size");
  out.ResponseFormat = text("response_format");
  if (auto it = v.find("n"); it != v.end() && it->is_number_integer()) {
    out.N = it->is_number_unsigned() ? INT64_MAX : it->get<int64_t>();
  }
  return out;
}

// Compares in lower case, so "Local/abc" counts as well as "local/abc", while "abc" does not.
bool asksLocal(std::string_view model) {
  std::string m(model);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of UTF-8 text can be where char is signed.
  for (char& c : m) c = char(std::tolower(static_cast<unsigned char>(c)));
  return m.starts_with("local/");
}

// The same request with its body in memory again, for the pass-through.
std::unique_ptr<Request> withBody(const Request& r, std::string body) {
  base::http::RequestParts p;
  p.method = r.method();
  p.target = r.target();
  p.proto = r.proto();
  p.header = r.header();
  // The size has to be taken before the next line moves the body away.
  p.contentLength = int64_t(body.size());
  p.body = base::http::StringBody(std::move(body));
  p.remoteAddr = r.remoteAddr();
  p.localAddr = r.localAddr();
  p.context = [ctx = r.context()] { return ctx; };
  auto out = Request::New(std::move(p));
  return out ? std::move(*out) : nullptr;
}

// The body is read once, and its fields decide the way: the local engine, or the proxy with a
// rebuilt request. The local way needs no stored key.
void v1Images(Server& s, ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(kImageBodyLimit);
  if (!body) return writeErr(w, 413, "请求太大了");
  const imageRequest req = readImageRequest(*body);
  // s.Image is tested first because it can be null. A local picture name without the "local/"
  // prefix is drawn here only when the kit is ready and goes to the gateway otherwise; with the
  // prefix it stays here even when the kit is not ready, and the caller gets whatever Generate
  // answers.
  const bool local = s.Image && localImageName(req.Model) && (imageReady(s.Image->Dir) || asksLocal(req.Model));
  if (local) {
    // Trimming serves only this check; Generate receives the prompt as it was written.
    if (base::TrimSpace(req.Prompt).empty()) return writeErr(w, 400, "请先写下想要的画面");
    auto answer = s.Image->Generate(r.context(), req.Model, req.Prompt, req.N, req.Size, req.ResponseFormat);
    if (!answer) return writeErr(w, 503, answer.error().message());
    w.header().Set("Content-Type", "application/json");
    return relayAnswer(w, *answer, {});
  }
  if (s.store.Key().empty()) return writeErr(w, 401, "请先登录");
  // ReadBody has used up the original body, so the proxy needs a request that carries it again.
  // The move is allowed here because req holds its own copies of the strings.
  auto again = withBody(r, std::move(*body));
  if (!again) return writeErr(w, 404, "这个地址在本机客户端上用不了");
  s.proxy(w, *again);
}

void imageInstall(Server& s, ResponseWriter& w, Request&) {
  if (!s.Image) return writeErr(w, 503, "画图功能没有开");
  if (auto started = s.Image->Install(); !started) return writeErr(w, 400, started.error().message());
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace

nlohmann::ordered_json imageView(Server& s) {
  const imageKit& kit = pictureKit();
  // Without picture support the pair is {false, ""}, so the page gets the same set of fields
  // either way.
  auto [installing, status] = s.Image ? s.Image->Status() : std::pair<bool, std::string>{};
  nlohmann::ordered_json o;
  o["supported"] = imageEngine() != nullptr;
  o["model"] = "qwen-image-2.1-turbo";
  o["what"] = kit.What;
  o["size"] = kit.size();
  o["ready"] = s.Image != nullptr && imageReady(s.Image->Dir);
  o["installing"] = installing;
  o["status"] = status;
  return o;
}

void registerImageRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /v1/images/generations", [&s](ResponseWriter& w, Request& r) { v1Images(s, w, r); });
  mux.Handle("POST /api/image/install", [&s](ResponseWriter& w, Request& r) { imageInstall(s, w, r); });
}

}  // namespace client
