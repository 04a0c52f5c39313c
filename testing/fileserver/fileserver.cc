/*
 * Serves files held in memory and misbehaves on request, so that download code can be tested
 * against damage, cuts, stalls and slow links. The first segment of a path picks the behaviour and
 * the rest names the file, unless a fixed answer is registered for that path or target. Each
 * request is logged and its data looked up under one mutex, then answered without it, so slow
 * responses do not hold up others. Handlers that wait also watch a context that the destructor
 * cancels.
 */
#include "testing/fileserver/fileserver.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/strconv.h"
#include "testing/standin/authority.h"

namespace standin {
namespace {

constexpr size_t kPiece = 1 << 20;

// Blocks until either context ends.
void waitEither(const base::Context& a, const base::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Setting `done` under the mutex keeps a wake-up that comes before the wait from being lost.
  auto wake = [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  };
  auto ca = a.OnDone(wake);
  auto cb = b.OnDone(wake);
  // Locked only after both callbacks are registered; were one to run during registration, it would
  // otherwise block on this mutex.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

bool writeAll(base::http::ResponseWriter& w, std::string_view body) {
  // At most 1 MiB goes into each write, so a client that leaves stops the loop early. An empty
  // body writes nothing and counts as success.
  for (size_t at = 0; at < body.size(); at += kPiece) {
    if (!w.Write(body.substr(at, kPiece))) return false;
  }
  return true;
}

}  // namespace

FileServer::FileServer(FileServerOptions options) : options_(std::move(options)) {
  std::tie(stop_, cancel_) = base::WithCancel(base::Background());
  base::http::ServerOptions so;
  if (options_.tls) {
    auto auth = NewAuthority("file server stand-in", options_.certNames);
    if (!auth) return;
    caPEM_ = auth->caPEM;
    so.tls = std::move(auth->tls);
  }
  // The handler keeps `this`, so the object must stay at its address while the server runs.
  srv_ = std::make_unique<base::http::Server>([this](auto& w, auto& r) { serve(w, r); }, std::move(so));
  ok_ = bool(srv_->Listen("127.0.0.1:" + std::to_string(options_.port)));
  // A path without a second segment has the empty name. This entry makes such a path count as an
  // existing, empty file, so "/broken" gets its 500 rather than a 404.
  put("", "");
}

FileServer::~FileServer() {
  // Cancelled first, so that stalled and paced handlers return and the shutdown need not wait its
  // five seconds for them.
  cancel_();
  (void)srv_->Shutdown(base::kSecond * 5);
}

std::string FileServer::url(std::string_view path) const {
  // `path` is appended as it stands, so it has to start with a slash.
  return fmt::format("{}://{}:{}{}", options_.tls ? "https" : "http", options_.host, srv_->port(), path);
}

void FileServer::put(const std::string& name, std::string data) {
  std::lock_guard lock(mu_);
  // Stored behind a shared pointer to constant data: replacing a file leaves responses already
  // under way on the old bytes.
  files_[name] = std::make_shared<const std::string>(std::move(data));
}

void FileServer::route(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  routes_[path] = {status, std::make_shared<const std::string>(std::move(body)), {}};
}

void FileServer::answer(const std::string& target, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers, int status) {
  std::lock_guard lock(mu_);
  targets_[target] = {status, std::make_shared<const std::string>(std::move(body)), std::move(headers)};
}

void FileServer::page(const std::string& target, std::string body, std::string type, int status) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!type.empty()) headers.emplace_back("Content-Type", std::move(type));
  answer(target, std::move(body), std::move(headers), status);
}

void FileServer::redirect(const std::string& target, std::string location, int status) {
  answer(target, "", {{"Location", std::move(location)}}, status);
}

std::vector<FileServer::exchange> FileServer::exchanges() {
  std::lock_guard lock(mu_);
  return exchanges_;
}

int FileServer::count(const std::string& path) {
  std::lock_guard lock(mu_);
  // Compares the whole path, behaviour included, so "/cut/a" and "/file/a" are counted apart.
  // Requests are logged before they are answered, so those still in progress count too.
  return int(std::count_if(seen_.begin(), seen_.end(), [&](const seen& s) { return s.path == path; }));
}

void FileServer::setRate(const std::string& path, int64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  // Takes effect for requests that begin afterwards; zero or less means no pacing.
  rates_[path] = bytesPerSecond;
}

std::vector<FileServer::seen> FileServer::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::string FileServer::folderIndex(std::string_view name, const std::vector<std::string>& names,
                                    std::string_view behaviour) const {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& n : names) {
    std::shared_ptr<const std::string> data;
    {
      std::lock_guard lock(mu_);
      auto it = files_.find(n);
      if (it != files_.end()) data = it->second;
    }
    // A name that was never put is listed with size 0 and the hash of empty data. Size and hash
    // describe the stored bytes, so an index that points at "wrong" or "short" URLs offers
    // downloads that fail verification.
    const std::string& bytes = data ? *data : std::string();
    files.push_back({{"path", n},
                     {"size", bytes.size()},
                     {"sha256", base::HexEncode(base::crypto::SHA256(bytes))},
                     {"urls", {url(fmt::format("/{}/{}", behaviour, n))}}});
  }
  return nlohmann::ordered_json{{"name", name}, {"files", files}}.dump();
}

void FileServer::writePaced(base::http::ResponseWriter& w, base::http::Request& r, std::string_view body,
                            int64_t rate) {
  // Twenty pieces a second keep the pace even over short measurements.
  const size_t piece = std::max<size_t>(1, size_t(rate / 20));
  // At 100000 bytes a second this sends 5000 bytes every 50 ms. Rates below 20 still send one byte
  // each time, so about 20 bytes a second is the slowest pace.
  for (size_t at = 0; at < body.size(); at += piece) {
    if (!w.Write(body.substr(at, piece)) || !w.Flush()) return;
    if (r.context().Wait(base::kMillisecond * 50) || stop_.Done()) return;
  }
}

void FileServer::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string path = r.path();
  const std::string range = r.header().Get("Range");
  // "/cut/app/installer.run" splits into the behaviour "cut" and the name "app/installer.run".
  size_t slash = path.find('/', 1);
  const std::string behaviour = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
  int nth = 0;
  int64_t rate = 0;
  std::shared_ptr<const std::string> file;
  std::optional<routed> fixed;
  seen s{path, range, r.header().Get("User-Agent")};
  exchange ex{r.method(), r.target(), r.header(), ""};
  // The body is read before the mutex is taken, so a slow upload does not block other requests. If
  // reading fails, the exchange is still logged, with an empty body.
  if (r.method() != "GET" && r.method() != "HEAD") {
    auto body = r.ReadBody(8 << 20);
    if (body) ex.body = std::move(*body);
  }
  {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    exchanges_.push_back(ex);
    // This request is already in the list, so the first one for a path gets 1. Logging and
    // counting under the same lock gives concurrent requests different numbers.
    for (const auto& x : seen_) nth += x.path == path;
    if (auto it = rates_.find(path); it != rates_.end()) rate = it->second;
    if (auto it = files_.find(name); it != files_.end()) file = it->second;
    if (auto it = routes_.find(path); it != routes_.end()) fixed = it->second;
    // Looked up last, so an answer for the exact target, query included, wins over a route for the
    // path.
    if (auto it = targets_.find(r.target()); it != targets_.end()) fixed = it->second;
  }
  // Called without the mutex, so the callback may use count() or put(); the file for this request
  // is already chosen, and a put() here affects later ones only.
  if (onRequest) onRequest(s);
  if (fixed) {
    for (const auto& [name, value] : fixed->headers) w.header().Set(name, value);
    w.header().Set("Content-Length", std::to_string(fixed->body->size()));
    w.WriteHeader(fixed->status);
    (void)writeAll(w, *fixed->body);
    return;
  }
  // Comes before the file check because it needs no stored file.
  if (behaviour == "echo") {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    for (const auto& [k, v] : ex.header) header[k] = v;
    std::string echo = nlohmann::ordered_json{{"method", ex.method}, {"target", ex.target}, {"header", header}, {"body", ex.body}}.dump();
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(echo.size()));
    w.WriteHeader(200);
    (void)writeAll(w, echo);
    return;
  }
  if (behaviour == "missing" || !file) return base::http::WriteError(w, "not found", 404);
  if (behaviour == "broken") return base::http::WriteError(w, "broken", 500);

  std::string changed;
  std::string_view body = *file;
  if (behaviour == "wrong" || behaviour == "short") {
    changed = *file;
    // Flips one bit in the middle: the length still matches, and only a comparison of content or
    // hash can tell.
    if (behaviour == "wrong" && !changed.empty()) changed[changed.size() / 2] ^= 1;
    // Content-Length is later taken from the shortened body, so the transfer looks complete
    // although up to 10 bytes are gone.
    if (behaviour == "short") changed.resize(changed.size() > 10 ? changed.size() - 10 : 0);
    body = changed;
  }
  size_t from = 0;
  // Only open-ended ranges are honoured; other forms get the whole body. For 1000 bytes,
  // "bytes=400-" gives from = 400, "bytes 400-999/1000" and a length of 600. A start at or past
  // the end gets 416, which for an empty file includes 0.
  if (behaviour != "norange" && behaviour != "short" && range.starts_with("bytes=") && range.ends_with("-")) {
    auto n = base::ParseInt(std::string_view(range).substr(6, range.size() - 7));
    from = n ? size_t(*n) : 0;
    if (from >= body.size()) {
      w.header().Set("Content-Range", fmt::format("bytes */{}", body.size()));
      return w.WriteHeader(416);
    }
    w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", from, body.size() - 1, body.size()));
  }
  const std::string_view rest = body.substr(from);
  w.header().Set("Content-Length", std::to_string(rest.size()));
  w.WriteHeader(from > 0 ? 206 : 200);

  // Content-Length has promised all of the rest, so stopping at half and aborting is visible to
  // the client as a broken transfer.
  if (behaviour == "cut") {
    (void)w.Write(rest.substr(0, rest.size() / 2));
    (void)w.Flush();
    return w.Abort();
  }
  // With "stallonce" only the first request for the path hangs, so a retry gets the data. The
  // connection stays open until the request's context or the server ends.
  if (behaviour == "stall" || (behaviour == "stallonce" && nth == 1)) {
    (void)w.Write(rest.substr(0, stallAfter));
    (void)w.Flush();
    waitEither(r.context(), stop_);
    return w.Abort();
  }
  if (behaviour == "steps") {
    // Rounds up so that no more than `steps` pieces are sent: 10 bytes in 4 steps go as 3, 3, 3
    // and 1. The callback gets offsets in the whole file, so a resumed download starts at `from`,
    // not at 0.
    const size_t piece = (rest.size() + steps - 1) / steps;
    for (size_t at = 0; at < rest.size(); at += piece) {
      if (beforeStep) beforeStep(int64_t(from + at));
      if (!w.Write(rest.substr(at, piece)) || !w.Flush()) return;
    }
    return;
  }
  // Reached by "file" and by any other name not handled above, as well as by "wrong", "short" and
  // "norange".
  if (rate > 0) return writePaced(w, r, rest, rate);
  (void)writeAll(w, rest);
}

}  // namespace standin
