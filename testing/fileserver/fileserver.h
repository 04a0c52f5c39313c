// A stand-in for the file hosts that downloads come from: it serves files on 127.0.0.1,
// over plain HTTP or HTTPS under a fresh authority, with a behaviour chosen by the first
// element of the path and the file by the rest (none: the default file):
//   /file/NAME      honours "Range: bytes=N-" (206, or 416 from the end on)
//   /norange/NAME   ignores Range and answers 200 with the whole file
//   /wrong/NAME     like /file, with one byte in the middle changed
//   /short/NAME     200 with the file less its last 10 bytes
//   /cut/NAME       like /file, but the connection is cut halfway through the body
//   /stall/NAME     sends the first `stallAfter` bytes of the answer, then nothing
//   /stallonce/NAME stalls on the first request for its path only
//   /steps/NAME     sends the answer in `steps` pieces, calling `beforeStep` before each
//   /missing        404; /broken 500
//   /echo/ANY       200 with a JSON echo of the request: {"method","target","header":{..},"body"}
// A body set for an exact path with `route` answers that path before any behaviour, with
// its chosen status; `answer` does the same for an exact target (path and query) with
// header fields of its own; `count` tells how often a path was asked for.
// A rate set for a path paces its answer in real time. Every request's path, Range and
// User-Agent are recorded (and passed to `onRequest`); `exchanges` keeps every request's
// method, target, header and body. `page` and `redirect` set pages for the web tools: a
// stored body with a chosen "Content-Type" (none when empty), or a redirect elsewhere.
//
//   standin::FileServer srv({.tls = true});
//   srv.put("m.gguf", bytes);
//   client trusts srv.caPEM(); fetches srv.url("/file/m.gguf")
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/http/server.h"

namespace standin {

struct FileServerOptions {
  bool tls = false;
  // The host name in `url`: "127.0.0.1" or "localhost", two names for one server.
  std::string host = "127.0.0.1";
  int port = 0;
  // The names the TLS certificate holds besides 127.0.0.1 and ::1.
  std::vector<std::string> certNames = {"localhost"};
};

class FileServer {
 public:
  explicit FileServer(FileServerOptions options = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Empty unless the server listens.
  bool ok() const { return ok_; }
  // "http(s)://<host>:<port><path>"
  std::string url(std::string_view path) const;
  uint16_t port() const { return srv_->port(); }
  // The authority's certificate (PEM) with tls, else empty.
  const std::string& caPEM() const { return caPEM_; }

  // The file served under `name`; "" is the default file.
  void put(const std::string& name, std::string data);
  // Answers exactly `path` with `status` and `body` from now on.
  void route(const std::string& path, std::string body, int status = 200);
  // Answers exactly `target`, query included, with `status`, these header fields and `body`.
  void answer(const std::string& target, std::string body, std::vector<std::pair<std::string, std::string>> headers,
              int status = 200);
  // Answers exactly `target` with `body`, the "Content-Type" `type` (none when empty) and
  // `status`.
  void page(const std::string& target, std::string body, std::string type, int status = 200);
  // Answers exactly `target` with `status` and "Location: `location`".
  void redirect(const std::string& target, std::string location, int status = 302);
  // The number of requests for exactly `path` so far.
  int count(const std::string& path);
  // Paces the answers of `path` (the whole request path) at about this many bytes a second.
  void setRate(const std::string& path, int64_t bytesPerSecond);
  // A folder index of the files `names` with their sizes, digests and their address
  // under `behaviour`: {"name":..,"files":[{"path","size","sha256","urls":[..]}]}.
  std::string folderIndex(std::string_view name, const std::vector<std::string>& names,
                          std::string_view behaviour = "file") const;

  struct seen {
    std::string path, range, userAgent;
    bool operator==(const seen&) const = default;
    friend void PrintTo(const seen& s, std::ostream* os) { *os << s.path << " [" << s.range << "]"; }
  };
  std::vector<seen> requests();

  struct exchange {
    std::string method, target;
    base::http::Header header;
    std::string body;
  };
  std::vector<exchange> exchanges();

  size_t stallAfter = 1000;
  int steps = 8;
  std::function<void(int64_t sentSoFar)> beforeStep;
  std::function<void(const seen&)> onRequest;

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r);
  void writePaced(base::http::ResponseWriter& w, base::http::Request& r, std::string_view body, int64_t rate);

  FileServerOptions options_;
  std::string caPEM_;
  bool ok_ = false;
  base::Context stop_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, int64_t> rates_;
  struct routed {
    int status;
    std::shared_ptr<const std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, routed> routes_;
  std::map<std::string, routed> targets_;
  std::vector<seen> seen_;
  std::vector<exchange> exchanges_;
  std::unique_ptr<base::http::Server> srv_;
};

}  // namespace standin
