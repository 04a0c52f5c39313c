// "POST /v1/audio/transcriptions" and "POST /v1/audio/speech": answered by the speech
// helpers on this computer, or sent as they came to the gateway when the caller sets
// `X-Tembra-Network: 1`.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/api/router.h"
#include "client/helpers/local_asr.h"
#include "client/helpers/local_tts.h"
#include "client/pages/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Answers the two audio routes either with a helper on this computer or through the gateway, and
// the request's header decides which before the body is read. The network path forwards the body
// unparsed with the stored key, and works even when the local helper is off. The local path reads
// the body within a limit, hands it to the helper and passes the answer to relayAnswer, which
// copies chosen headers and then streams the body.
constexpr int64_t kAudioLimit = int64_t(100) << 20;
constexpr int64_t kSpeechTextLimit = int64_t(1) << 20;
// Counted in code points, not bytes: 2000 Chinese characters of three bytes each take 6000 bytes
// and still pass.
constexpr size_t kSpeechMaxChars = 2000;
constexpr base::Duration kNetworkSpeechLimit = base::kSecond * 300;

bool wantsNetwork(const Request& r) { return r.header().Get("X-Tembra-Network") == "1"; }

// Sends the body to the gateway's `path` with the stored key and copies the answer back.
void toPlatform(Server& s, ResponseWriter& w, Request& r, std::string_view path, int64_t limit,
                std::string_view tooLarge) {
  auto body = r.ReadBody(std::max<int64_t>(limit, 0));
  if (!body) return writeErr(w, 413, tooLarge);
  const std::string key = s.store.Key();
  if (key.empty()) return writeErr(w, 401, "请先登录");
  const std::string base = s.platform->Base();
  // The key goes to the gateway over https only, or to one on this computer.
  if (auto ok = checkGatewayAddress(base); !ok) {
    return writeErr(w, 502, platformFailure(ok.error()));
  }
  base::http::ClientRequest out;
  out.method = "POST";
  out.url = base + std::string(path);
  out.header.Set("Authorization", "Bearer " + key);
  // The caller's value goes on unchanged because a multipart upload names its boundary there, and
  // without it the receiver could not split the body.
  out.header.Set("Content-Type", r.header().Get("Content-Type"));
  out.body = std::move(*body);
  out.timeout = kNetworkSpeechLimit;
  auto resp = s.platform->Transport()(r.context(), std::move(out));
  if (!resp) return writeErr(w, 502, platformFailure(resp.error()));
  // Status and headers are copied out first, since the response is moved into the body reader two
  // lines below and must not be read after that.
  const int status = resp->status();
  base::http::Header header = resp->header();
  LocalAnswer answer(status, std::move(header), clientBody(std::move(*resp)));
  copyAnswer(w, answer);
}

void v1Audio(Server& s, ResponseWriter& w, Request& r) {
  if (wantsNetwork(r)) {
    return toPlatform(s, w, r, "/v1/audio/transcriptions", kAudioLimit, "the audio is larger than 100 MB");
  }
  if (!s.ASR) return writeErr(w, 503, "语音识别没有开");
  auto body = r.ReadBody(kAudioLimit);
  if (!body) return writeErr(w, 413, "录音超过了 100 MB");
  auto answer = s.ASR->Transcribe(r.context(), r.header().Get("Content-Type"), std::move(*body));
  if (!answer) return writeErr(w, 503, answer.error().message());
  relayAnswer(w, *answer, {"Content-Type", "X-Audio-Seconds", "X-Engine-Seconds"});
}

// The speech request's fields; `voice` is the raw JSON text of whatever value it has.
struct ttsRequest {
  std::string Model;
  std::string Input;
  std::string Voice;
  // Stays 0 when the request leaves speed out or sends null, so an explicit 0 looks the same to
  // the helper.
  double Speed = 0;
};

// The request, or why the body is not one.
base::Result<ttsRequest> readSpeechRequest(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return parsed.error();
  // Parentheses, not braces: with braces nlohmann may take the value as a list and wrap it in a
  // one-element array, which would fail the object check.
  const nlohmann::json v(*parsed);
  if (!v.is_object()) return base::Error("the request must be a JSON object");
  ttsRequest out;
  // A missing or null field leaves its string empty and is no error here; v1Speech refuses an
  // empty input afterwards. A value of another type is an error that names the field.
  for (auto [key, field] : {std::pair{"model", &out.Model}, std::pair{"input", &out.Input}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("\"{}\" must be a string", key);
    *field = it->get<std::string>();
  }
  // The JSON text keeps its quotes, so a voice of "a" arrives as three characters, and null
  // arrives as the word null. A missing voice stays empty.
  if (auto it = v.find("voice"); it != v.end()) out.Voice = it->dump();
  if (auto it = v.find("speed"); it != v.end() && !it->is_null()) {
    if (!it->is_number()) return base::Error("\"speed\" must be a number");
    out.Speed = it->get<double>();
  }
  return out;
}

size_t codePoints(std::string_view text) {
  size_t n = 0;
  // Each pass drops the bytes of one decoded rune, so "é" stored in two bytes adds 1.
  for (; !text.empty(); ++n) text.remove_prefix(size_t(base::DecodeRune(text).size));
  return n;
}

void v1Speech(Server& s, ResponseWriter& w, Request& r) {
  if (wantsNetwork(r)) return toPlatform(s, w, r, "/v1/audio/speech", kSpeechTextLimit, "the text is larger than 1 MB");
  if (!s.TTS) return writeErr(w, 503, "语音朗读没有开");
  auto body = r.ReadBody(kSpeechTextLimit);
  if (!body) return writeErr(w, 400, "the body must be JSON: " + body.error().message());
  auto req = readSpeechRequest(*body);
  if (!req) return writeErr(w, 400, "the body must be JSON: " + req.error().message());
  // Trimming serves this test only; the helper gets the input with its spaces, and they count
  // towards the limit below.
  if (base::TrimSpace(req->Input).empty()) return writeErr(w, 400, "没有要朗读的文字");
  if (codePoints(req->Input) > kSpeechMaxChars) {
    return writeErr(w, 413, fmt::format("input is longer than {} characters", kSpeechMaxChars));
  }
  auto answer = s.TTS->Speak(r.context(), req->Model, req->Input, req->Voice, req->Speed);
  if (!answer) return writeErr(w, 503, answer.error().message());
  relayAnswer(w, *answer, {"Content-Type"});
}

}  // namespace

void relayAnswer(ResponseWriter& w, LocalAnswer& answer, std::initializer_list<const char*> headers) {
  for (const char* name : headers) {
    if (std::string v = answer.header().Get(name); !v.empty()) w.header().Set(name, v);
  }
  // The headers must be set before this call. Once the status is out, a read that fails halfway
  // can only end the body early.
  w.WriteHeader(answer.status());
  char buf[8192];
  for (;;) {
    auto n = answer.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    // A failed write ends the loop rather than the function, so the answer is still closed below.
    // Flushing after each chunk lets the caller receive it without waiting for the rest.
    if (!w.Write(std::string_view(buf, *n))) break;
    (void)w.Flush();
  }
  answer.Close();
}

void registerAudioRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /v1/audio/transcriptions", [&s](ResponseWriter& w, Request& r) { v1Audio(s, w, r); });
  mux.Handle("POST /v1/audio/speech", [&s](ResponseWriter& w, Request& r) { v1Speech(s, w, r); });
}

}  // namespace client
