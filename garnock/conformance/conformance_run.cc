// The conformance runner: the checks about the engine as a process (description, start,
// loopback, recovery) and the requests that every check sends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strings.h"
#include "garnock/conformance/conformance.h"
#include "garnock/node/engines/engine_specs.h"
#include "base/http/default_client.h"

namespace garnock {

using nlohmann::ordered_json;

nlohmann::ordered_json ConformCheck::ToJSON() const {
  ordered_json o;
  o["name"] = Name;
  o["status"] = Status;
  if (!Detail.empty()) o["detail"] = Detail;
  o["took_ns"] = Took.nanoseconds();
  return o;
}

std::string firstChars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 110xxxxx starts 2 bytes, 1110xxxx 3, 11110xxx 4; a stray
    // byte counts as one character. For "é=1" and n = 2 this takes the 2 bytes of é and the equals
    // sign, 3 bytes in all.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : base::Split(text, ",")) {
    std::string_view t = base::TrimSpace(w);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Builds a 44-byte header and the samples in memory. seconds must not be negative, as it is
// converted to an unsigned size. wav(1) has 16000 samples of 2 bytes, so 32000 bytes of data and
// 32044 in all.
std::string wav(int seconds) {
  const uint32_t data = 32000u * uint32_t(seconds);
  std::string out;
  // WAV numbers are stored low byte first: 32036, which is 0x7d24, goes out as 24 7d 00 00.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
  };
  out += "RIFF";
  // Counts what follows this field: 4 bytes for WAVE, 24 for the format chunk, 8 for the data
  // chunk's header, then the samples.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (int i = 0; i < 16000 * seconds; ++i) {
    // 2764.6 is 2 pi times 440, and 2000 keeps the tone far below the 16-bit peak of 32767. Sample
    // 9 is 2000 times sin(1.5551), about 1999.75, cut to 1999.
    auto s = int16_t(2000 * std::sin(double(i) * 2764.601535159018 / 16000));
    u16(uint16_t(s));
  }
  return out;
}

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A shorter b is filled up with zeros and the rest of a longer b is ignored, so callers
    // compare the sizes themselves: {1, 1} with {1} gives 1 / sqrt(2), about 0.71.
    double y = i < b.size() ? b[i] : 0;
    dot += a[i] * y;
    aa += a[i] * a[i];
    bb += y * y;
  }
  if (aa == 0 || bb == 0) return 0;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

std::string imageKind(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "PNG";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "JPEG";
  // Bytes 4 to 7 hold the RIFF size and are not compared; WEBP has to be tested as well because a
  // WAV file starts with RIFF too.
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "WebP";
  return "";
}

std::string localAddr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // A mapped address carries the IPv4 address in its last four bytes; other IPv6 addresses are
      // passed over.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, &v6.s6_addr[12], 4);
    } else {
      continue;
    }
    // In host order the first number is the top byte, so a loopback address gives 127 after the
    // shift and a link-local one, 169.254, gives 0xa9fe.
    uint32_t host = ntohl(v4.s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xa9fe) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

// Whether a TCP connection to addr:port opens within `timeout`.
bool dialTCP(const std::string& addr, int port, base::Duration timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  // Non-blocking, so connect returns at once and poll below bounds the wait; a blocking connect
  // could hang for much longer on a silent address.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, int(timeout.milliseconds())) == 1) {
      // poll also reports a refused connection as ready; SO_ERROR tells them apart, 0 being an
      // open connection.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// At most `limit` bytes of the body.
std::string readUpTo(base::http::ClientResponse& resp, size_t limit) {
  // The end of the body, a read error and the limit all look alike to the caller, which gets what
  // arrived; a JSON reply cut short is left for the decoding to catch.
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// One JSON value from the start of `text`, as a streaming decoder reads it.
base::Result<ordered_json> decodeOne(const std::string& text) {
  nlohmann::json v = base::json::ParseLooseFirst(text);
  if (v.is_discarded()) return base::Error("not JSON");
  return ordered_json(std::move(v));
}

// A text member: absent or null leave `out` empty; another kind fails.
base::Result<void> textOf(const ordered_json& obj, const char* key, std::string& out) {
  // out is not cleared when the member is absent or null, so the caller passes in an empty string.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errorf("{} is not a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

// A list member; absent or null give an empty list.
base::Result<const ordered_json*> listOf(const ordered_json& obj, const char* key) {
  // The pointer returned leads into obj or to this list; static storage keeps the empty list valid
  // after the return, while obj must outlive the pointer.
  static const ordered_json empty = ordered_json::array();
  if (!obj.is_object()) return base::Error("the reply is not an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &empty;
  if (!it->is_array()) return base::Errorf("{} is not a list", key);
  return &*it;
}

}  // namespace

conformRun::conformRun(const std::string& dir, fit::EngineSpec spec, ConformOptions options)
    : dir_(dir), spec_(std::move(spec)), opt_(std::move(options)) {
  // Empty and zero mean "not set", so a zero timeout cannot be asked for.
  if (opt_.ModelName.empty()) opt_.ModelName = "default";
  if (opt_.ChatPath.empty()) opt_.ChatPath = "/v1/chat/completions";
  if (opt_.LoadTimeout == base::Duration()) opt_.LoadTimeout = base::kMinute * 10;
  if (opt_.Step == base::Duration()) opt_.Step = base::kMinute * 2;
  endpoint_ = "http://127.0.0.1:" + std::to_string(opt_.Port);
}

bool conformRun::add(const std::string& name, base::Time start, const std::optional<base::Error>& err,
                     std::string note) {
  // A check written inside the argument list has already run by now, since arguments are evaluated
  // before the body, so its time is included.
  ConformCheck c{.Name = name, .Took = base::SystemClock().Now() - start};
  if (err) {
    c.Status = "fail";
    c.Detail = err->message();
  } else {
    c.Status = "pass";
    c.Detail = std::move(note);
  }
  checks_.push_back(std::move(c));
  return !err;
}

void conformRun::skip(const std::string& name, std::string note) {
  checks_.push_back(ConformCheck{.Name = name, .Status = "skip", .Detail = std::move(note)});
}

namespace {

std::optional<base::Error> errOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

std::vector<ConformCheck> runConformance(const base::Context& ctx, const std::string& dir, const fit::EngineSpec& spec,
                                         const ConformOptions& options) {
  conformRun r(dir, spec, options);
  return r.run(ctx);
}

// Goes from description to start, loopback, roles and recovery; a failure of either of the first
// two ends the run, as the rest needs a running engine.
std::vector<ConformCheck> conformRun::run(const base::Context& ctx) {
  sup_ = std::make_unique<supervisor>([this] { return startSpec(dir_, opt_.Model, opt_.Port, spec_, opt_.Assignment); });
  // Calls Stop on whichever return leaves run, so no early exit forgets the engine.
  struct stopper {
    supervisor* s;
    ~stopper() { s->Stop(); }
  } stop{sup_.get()};

  base::Time t0 = base::SystemClock().Now();
  if (!add("description", t0, errOf(fit::Check(spec_)), "passes the same checks the node and the client apply")) {
    return checks_;
  }

  t0 = base::SystemClock().Now();
  (void)sup_->Step(false);
  auto up = waitUp(ctx, opt_.LoadTimeout);
  std::string took = (base::SystemClock().Now() - t0).Round(base::kMillisecond).String();
  if (!add("start", t0, errOf(up), "came up in " + took)) {
    for (const char* name : {"loopback only", "role checks", "recovers after a kill"}) skip(name, "the engine did not start");
    return checks_;
  }

  std::string addr = localAddr();
  if (addr.empty()) {
    skip("loopback only", "this machine has no other address to try");
  } else {
    t0 = base::SystemClock().Now();
    std::optional<base::Error> err;
    // The sense is reversed: a connection that opens is the failure. Two seconds bound the wait
    // where packets are dropped without an answer.
    if (dialTCP(addr, opt_.Port, base::kSecond * 2)) {
      err = base::Errorf("answers on {}: it listens beyond 127.0.0.1", addr);
    }
    add("loopback only", t0, err, "no answer on " + addr);
  }

  // The set removes duplicates, so a role named twice is checked once, and the order is the one
  // below, not the description's.
  std::set<std::string> roles(spec_.Roles.begin(), spec_.Roles.end());
  if (roles.contains("chat")) chatChecks(ctx);
  if (roles.contains("embedding")) embeddingChecks(ctx);
  if (roles.contains("asr")) asrChecks(ctx);
  if (roles.contains("image")) imageChecks(ctx);
  if (roles.contains("video")) {
    skip("video", "videos are made by a job that is started, polled and fetched; no check of that is written yet");
  }

  t0 = base::SystemClock().Now();
  // Comes last because it kills the engine that the role checks need.
  add("recovers after a kill", t0, errOf(checkRecover(ctx)), "back under the supervisor");
  return checks_;
}

// Asks for health about every half second and passes the answer to the supervisor's Step, whose
// result 2 ends the wait as a failure. A cancelled context ends it at the top of the next pass.
base::Result<void> conformRun::waitUp(const base::Context& ctx, base::Duration limit) {
  const base::Time deadline = base::SystemClock().Now() + limit;
  while (base::SystemClock().Now() < deadline) {
    if (auto err = ctx.Err()) return *err;
    bool healthy = sup_->proc() != nullptr && specHealthy(ctx, endpoint_, spec_);
    if (sup_->Step(healthy) == 2) {
      return base::Errorf("the engine kept exiting: {}", trimmed(sup_->LastOutput));
    }
    if (healthy) return base::Ok();
    (void)ctx.Wait(base::kMillisecond * 500);
  }
  return base::Errorf("not answering its health path after {}", limit.String());
}

base::Result<void> conformRun::checkRecover(const base::Context& ctx) {
  if (sup_->proc() == nullptr) return base::Error("no process to kill");
  sup_->proc()->Kill();
  const base::Time deadline = base::SystemClock().Now() + opt_.LoadTimeout;
  while (base::SystemClock().Now() < deadline) {
    if (auto err = ctx.Err()) return *err;
    // Asked for again on each pass, as a restart can put another process in place of the killed
    // one.
    engineProc* p = sup_->proc();
    bool healthy = p != nullptr && !p->Exited() && specHealthy(ctx, endpoint_, spec_);
    if (sup_->Step(healthy) == 2) return base::Error("the supervisor gave up");
    // Health alone is not proof, since the killed process could still answer for a moment; a
    // recorded restart is needed as well.
    if (healthy && !sup_->restarts().empty()) {
      auto ok = probe(ctx);
      if (!ok) return base::Errorf("it came back but does not answer: {}", ok.error().message());
      return base::Ok();
    }
    (void)ctx.Wait(base::kMillisecond * 500);
  }
  return base::Error("did not come back");
}

base::Result<void> conformRun::probe(const base::Context& ctx) {
  // Only the first role is tried; for image, video or no role at all the health path has to do.
  const std::string first = spec_.Roles.empty() ? "" : spec_.Roles.front();
  if (first == "chat") {
    auto r = answer(ctx, "Say ok.", 8);
    if (!r) return r.error();
  } else if (first == "embedding") {
    auto r = embed(ctx, {"ok"});
    if (!r) return r.error();
  } else if (first == "asr") {
    auto r = transcribe(ctx, wav(1), "tone.wav");
    if (!r) return r.error();
  }
  return base::Ok();
}

// Sets no timeout of its own, since the caller reads the body after the return: ctx must stay live
// until then, and the caller cancels it.
base::Result<base::http::ClientResponse> conformRun::chat(const base::Context& ctx, const std::string& prompt,
                                                          int tokens, bool stream) {
  ordered_json body = {{"model", opt_.ModelName},
                       {"stream", stream},
                       {"temperature", 0},
                       {"max_tokens", tokens},
                       {"messages", ordered_json::array({{{"role", "user"}, {"content", prompt}}})}};
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint_ + opt_.ChatPath;
  req.body = body.dump();
  req.header.Set("Content-Type", "application/json");
  auto resp = base::http::DefaultClient().Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->status() != 200) {
    std::string text = readUpTo(*resp, 300);
    return base::Errorf("HTTP {}: {}", resp->status(), trimmed(text));
  }
  return std::move(*resp);
}

base::Result<std::string> conformRun::answer(const base::Context& ctx, const std::string& prompt, int tokens) {
  auto [c, cancel] = base::WithTimeout(ctx, opt_.Step);
  auto resp = chat(c, prompt, tokens, false);
  if (!resp) {
    cancel();
    return resp.error();
  }
  std::string body = readUpTo(*resp, 1 << 20);
  // Only now, because the context also bounds reading the body.
  cancel();
  auto fail = [](const std::string& why) {
    return base::Errorf("the reply is not a chat completion: {}", why);
  };
  auto v = decodeOne(body);
  if (!v) return fail(v.error().message());
  auto choices = listOf(*v, "choices");
  if (!choices) return fail(choices.error().message());
  if ((*choices)->empty()) return base::Error("the reply has no choices");
  // The slots stand in order of preference: with content empty and reasoning_content "Hm", the
  // answer is "Hm". An engine may spend a small token budget on reasoning before any content.
  std::string texts[3];
  const char* keys[3] = {"content", "reasoning_content", "reasoning"};
  for (const auto& choice : **choices) {
    if (choice.is_null()) continue;
    if (!choice.is_object()) return fail("a choice is not an object");
    auto msg = choice.find("message");
    if (msg == choice.end() || msg->is_null()) continue;
    if (!msg->is_object()) return fail("message is not an object");
    std::string t[3];
    for (int i = 0; i < 3; ++i) {
      if (auto ok = textOf(*msg, keys[i], t[i]); !ok) return fail(ok.error().message());
    }
    // Each choice has its shape checked, but only the first one's text is kept; comparing
    // addresses identifies it.
    if (&choice == &(**choices)[0]) std::copy(std::begin(t), std::end(t), std::begin(texts));
  }
  for (const std::string& t : texts) {
    if (!t.empty()) return t;
  }
  // A well-formed reply without text is not an error here; chatChecks rejects it in its first
  // check, while checkAbort and probe accept it.
  return std::string();
}

base::Result<std::string> conformRun::post(const base::Context& ctx, const std::string& path,
                                           const std::string& contentType, std::string body) {
  auto [c, cancel] = base::WithTimeout(ctx, opt_.Step);
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint_ + path;
  req.body = std::move(body);
  req.header.Set("Content-Type", contentType);
  auto resp = base::http::DefaultClient().Do(c, std::move(req));
  if (!resp) {
    cancel();
    return resp.error();
  }
  // The body is read before the status is judged, so an error reply's text can go into the
  // message. 32 MiB leaves room for a base64 picture.
  std::string data = readUpTo(*resp, size_t(32) << 20);
  cancel();
  if (resp->status() != 200) {
    return base::Errorf("HTTP {}: {}", resp->status(), firstChars(base::TrimSpace(data), 200));
  }
  return data;
}

base::Result<std::string> conformRun::postJSON(const base::Context& ctx, const std::string& path,
                                               const ordered_json& value) {
  return post(ctx, path, "application/json", value.dump());
}

base::Result<std::vector<std::vector<double>>> conformRun::embed(const base::Context& ctx,
                                                                 const std::vector<std::string>& texts) {
  auto body = postJSON(ctx, "/v1/embeddings", {{"model", opt_.ModelName}, {"input", texts}});
  if (!body) return body.error();
  auto fail = [](const std::string& why) { return base::Errorf("the reply is not an embeddings list: {}", why); };
  auto v = decodeOne(*body);
  if (!v) return fail(v.error().message());
  auto data = listOf(*v, "data");
  if (!data) return fail(data.error().message());
  std::vector<std::vector<double>> out;
  for (const auto& item : **data) {
    // Added before the null test, so a null item counts as an empty vector and the positions still
    // match the texts.
    std::vector<double>& vec = out.emplace_back();
    if (item.is_null()) continue;
    auto numbers = listOf(item, "embedding");
    if (!numbers) return fail(numbers.error().message());
    for (const auto& x : **numbers) {
      if (!x.is_number()) return fail("an embedding holds something other than numbers");
      vec.push_back(x.get<double>());
    }
  }
  // Callers index the result by text and rely on this count.
  if (out.size() != texts.size()) return base::Errorf("asked for {} vectors, got {}", texts.size(), out.size());
  return out;
}

base::Result<std::string> conformRun::transcribe(const base::Context& ctx, const std::string& audio,
                                                 const std::string& fileName) {
  // Random, so that the audio bytes will not contain the delimiter; 16 bytes give 32 hex digits.
  const std::string boundary = base::HexEncode(base::crypto::RandomBytes(16));
  std::string body;
  body += "--" + boundary + "\r\n";
  std::string quoted;
  for (char c : fileName) {
    // Quotes and backslashes would end or garble the quoted name, so a"b becomes a\"b.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  // The line break belongs to the next delimiter, not to the audio.
  body += audio + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + opt_.ModelName + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n";
  body += "--" + boundary + "--\r\n";
  auto answer = post(ctx, "/v1/audio/transcriptions", "multipart/form-data; boundary=" + boundary, std::move(body));
  if (!answer) return answer.error();
  auto v = decodeOne(*answer);
  const base::Error noText("the reply has no \"text\"");
  if (!v || !v->is_object()) return noText;
  auto it = v->find("text");
  // An empty string passes; a reply that is not JSON gives the same error as one without the
  // member.
  if (it == v->end() || !it->is_string()) return noText;
  return it->get<std::string>();
}

}  // namespace garnock
