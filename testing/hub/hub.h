// A stand-in for the model hosts that pulls talk to: a Hugging Face base (repository
// listings and file downloads), the Ollama registry (image manifests and blobs) and the
// Ollama web site (model pages). It serves files that the tests made, from their paths.
//
// Steering routes, all POST with a JSON body unless said otherwise:
//   /standin/hf      {"repo":"owner/name","files":[{"path":"a.gguf","file":"/abs","lfs":true}]}
//                    ("lfs" false: a file kept in git, whose digest neither the listing
//                    nor its resolve answer declares); "gated":401 or 403 makes the
//                    repository gated: its listing and files answer that status with
//                    X-Error-Code GatedRepo, as to a caller who has not been let in
//   /standin/rename  {"from":"old/name","to":"new/name"} the old name answers 307 with a
//                    relative Location on the new one, on the listing and on resolve
//   /standin/ollama  {"repo":"library/qwen3","tag":"8b",
//                     "layers":[{"mediaType":"…","file":"/abs"} or {"mediaType","digest","size"}]}
//   /standin/page    {"repo":"library/qwen3","html":"…"}
//   /standin/model   {"repo":"owner/name","info":{"id","downloads","tags","gated"}}
//                    or {"repo":…,"raw":"text"} served as it stands (for broken answers)
//   /standin/search  {"search":"text","rows":[…]} the models-API search answer for that text
//   /standin/site    {"html":"…"} the Ollama site's search page
//   /standin/fault   {"status":503} every hub answer gets that status (0: none);
//                    {"cutAfter":N,"times":1} the next `times` file bodies or search pages
//                    stop after N bytes;
//                    {"rate":B} bodies are paced at about B bytes a second (0: no pace);
//                    {"hold":true} file bodies wait until {"hold":false} (or the client leaves);
//                    {"listing":429} only the repository listings get that status (0: none);
//                    {"lie":N} file bodies claim a file of N bytes (Content-Length, and the
//                    Content-Range total of a range) and send the file, then zeros up to N
//                    (0: none); {"endless":true} file bodies come chunked and never end:
//                    the file, then zeros until the client leaves;
//                    {"page":N} listings come in pages of N entries, each but the last
//                    with Link: <…&cursor=…>; rel="next" (0: one page);
//                    {"retryAfter":S,"limited":K} the next K (default 1) listing or
//                    resolve requests answer 429 with Retry-After S and RateLimit;
//                    with "files":true only the file downloads (GET of resolve) do
//   /standin/redirect {"via":N} the storage redirects of LFS files go through N more
//                    redirects on the hub first; {"scheme":"http"} they name http, not
//                    https (0 and "": as the hub does)
//   GET /standin/requests  {"requests":[{"method","path","query","range","accept","authorization"}],
//                    "busy": repositories being listed or read now, "peak": the most at once}
//
// Served:
//   GET /api/models/{owner}/{name}/tree/main?recursive=true
//   GET /{owner}/{name}/resolve/main/{path...}         Range "bytes=N-" or "bytes=N-M"; HEAD
//                    too. Headers as the hub sends them: X-Repo-Commit, and ETag (a git
//                    object id); for an LFS file also X-Linked-Etag "<sha256>" and
//                    X-Linked-Size, which the listing's "lfs" object gives as well. A
//                    file kept in git is served by this answer itself; an LFS file (GET
//                    or HEAD) is a 302 with these headers and a signed Location on the
//                    storage, which serves the bytes and names no digest
//   GET /standin/hop/{n}?to=…                          n more redirects, then to `to`
//
// The storage, a second listener of its own (another origin, the same authority):
//   GET /repos/{owner}/{name}/{sha256}?X-Amz-Expires=…&X-Amz-Signature=…   the bytes,
//                    Range as above and
//                    under the same faults; 403 for a bad signature, 400 for a request
//                    that carries an Authorization of its own, as signed storage does
//   GET /v2/{owner}/{name}/manifests/{tag}             needs the docker v2 Accept
//   GET /ollama/{digest}?X-Amz-…                       a registry blob, signed as above
// and on the hub's own listener:
//   GET /v2/{owner}/{name}/blobs/sha256:{hex}          307 to the storage, as the registry
//                    answers
//   GET /api/models?search=…                           the rows scripted for the text ([] otherwise)
//   GET /search?o=…&q=…                                the Ollama site's search page
//   GET /api/models/{owner}/{name}                     the repository's record
//   GET /{owner}/{name}                                the model page
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"

namespace standin {

class Hub {
  using Request = base::http::Request;

 public:
  base::http::Handler handler();
  // The storage's handler, and its base address ("https://127.0.0.1:<port>") once it listens.
  base::http::Handler storageHandler();
  void setStorage(std::string base);
  // "https" or "http": the scheme of the hub's own absolute addresses (the listing's Link).
  void setScheme(std::string scheme);

 private:
  struct file {
    std::string path;  // in the repository, or the blob's digest
    std::string local;
    int64_t size = 0;
    std::string sha256;
    bool lfs = true;
  };
  struct fault {
    int status = 0;
    int64_t cutAfter = -1;
    int times = 0;
    int64_t rate = 0;
    bool hold = false;
    int listing = 0;
    int64_t lie = 0;
    bool endless = false;
    int via = 0;
    std::string scheme;
    int64_t page = 0;
    int64_t retryAfter = 0;
    int limited = 0;
    bool limitFiles = false;
  };
  // Marks the request's repository as being listed or read for the request's lifetime.
  class inFlight {
   public:
    inFlight(Hub& h, const Request& r);
    ~inFlight();

   private:
    Hub& h_;
    std::string repo_;
  };

  void steer(base::http::ResponseWriter& w, base::http::Request& r);
  void listing(base::http::ResponseWriter& w, base::http::Request& r);
  void resolve(base::http::ResponseWriter& w, base::http::Request& r);
  void manifest(base::http::ResponseWriter& w, base::http::Request& r);
  void blob(base::http::ResponseWriter& w, base::http::Request& r);
  void page(base::http::ResponseWriter& w, base::http::Request& r);
  void modelInfo(base::http::ResponseWriter& w, base::http::Request& r);
  void storage(base::http::ResponseWriter& w, base::http::Request& r);
  void storageBlob(base::http::ResponseWriter& w, base::http::Request& r);
  // Answers a renamed repository's old name, a gated repository or a rate limit; true
  // when it did. `rest` is the request's address with the repository's part replaced by
  // "{repo}".
  bool refuse(base::http::ResponseWriter& w, base::http::Request& r, const std::string& rest);
  std::string sign(const std::string& what);
  // The signed address of `f` of `repo` on the storage.
  std::string storageURL(const std::string& repo, const file& f);
  // Sends `f` (whole or from the Range asked for) under the current fault.
  void sendFile(base::http::ResponseWriter& w, base::http::Request& r, const file& f);
  // The byte count after which the next body stops (-1: it does not), used up as it is taken.
  int64_t nextCut();
  // Records the request; true when a fault status answered it.
  bool enter(base::http::ResponseWriter& w, base::http::Request& r);

  std::mutex mu_;
  std::map<std::string, std::vector<file>> repos_;   // "owner/name" → files
  std::map<std::string, nlohmann::json> manifests_;  // "owner/name:tag" → manifest
  std::map<std::string, file> blobs_;                // "sha256:<hex>" → file
  std::map<std::string, std::string> pages_;         // "owner/name" → HTML
  std::map<std::string, nlohmann::json> searches_;  // search text → rows
  std::string site_;                                 // the Ollama search page
  std::map<std::string, std::string> infos_;         // "owner/name" → record as served
  fault fault_;
  std::string storage_;  // the storage's base address
  std::string secret_;   // signs the storage's addresses
  std::string scheme_ = "https";
  std::map<std::string, int> gated_;            // "owner/name" → its status
  std::map<std::string, std::string> renamed_;  // old "owner/name" → new
  std::map<std::string, int> busy_;  // "owner/name" → its requests in flight
  size_t peak_ = 0;
  nlohmann::json seen_ = nlohmann::json::array();
};

}  // namespace standin
