/*
 * Answers HTTP requests as a model host would, from files on disk and JSON that tests post
 * beforehand. steer fills the maps and the faults; the serving handlers pass through enter, which
 * records the request and may answer it with a fault status. resolve and blob redirect LFS files
 * and registry blobs to signed addresses, which storage and storageBlob check before sendFile
 * streams the bytes, so setStorage has to run first. The shared state is guarded by mu_, which is
 * not recursive: sign, storageURL, nextCut and inFlight lock it themselves and must be called
 * without it.
 */
#include "testing/hub/hub.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/strconv.h"

namespace standin {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// One value in three places: the Accept that manifest demands, the mediaType that steer writes
// into a manifest, and the Content-Type it is served with.
constexpr std::string_view kManifestAccept = "application/vnd.docker.distribution.manifest.v2+json";

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(v.dump());
}

// The size and digest of a file on disk, read in pieces.
bool measure(const std::string& path, int64_t& size, std::string& sha) {
  // A file that cannot be opened leaves size and sha as they were; steer relies on the false to
  // refuse it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  base::crypto::SHA256Stream h;
  std::string buf(1 << 20, '\0');
  size = 0;
  while (in) {
    // The last read usually comes up short and puts the stream in a failed state, so gcount is
    // used up before the loop tests the stream again.
    in.read(buf.data(), std::streamsize(buf.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    h.Write(std::string_view(buf.data(), size_t(n)));
    size += n;
  }
  sha = base::HexEncode(h.Sum());
  return true;
}

// "bytes=N-" or "bytes=N-M" of a file of `size` bytes; false when there is no such range.
bool parseRange(const std::string& range, int64_t size, int64_t& from, int64_t& to) {
  // For a file of 100 bytes, "bytes=40-" gives 40 to 99 and "bytes=40-49" gives 40 to 49; both
  // ends are inclusive. A start beyond the end still returns true, and sendFile turns that into a
  // 416.
  if (!range.starts_with("bytes=")) return false;
  const std::string spec = range.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string::npos) return false;
  auto a = base::ParseInt(spec.substr(0, dash));
  if (!a) return false;
  from = *a;
  to = size - 1;
  if (dash + 1 < spec.size()) {
    auto b = base::ParseInt(spec.substr(dash + 1));
    if (!b) return false;
    // An end past the file is pulled back to its last byte: "bytes=0-999" of 100 bytes ends at 99.
    to = std::min<int64_t>(*b, size - 1);
  }
  return true;
}

// The commit every answer names; the stand-in keeps no history.
constexpr std::string_view kCommit = "5e1f0c3a9b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f";

// A template because the file struct is private to Hub, so a free function cannot name its type.
std::string lfsPointer(const auto& f) {
  return fmt::format("version https://git-lfs.github.com/spec/v1\noid sha256:{}\nsize {}\n", f.sha256, f.size);
}

// A git object id's shape (40 hexadecimal digits) for `content`; nothing checks its value.
std::string gitOid(std::string_view content) {
  // SHA-256 gives 64 hexadecimal digits, of which the first 40 are kept.
  return base::HexEncode(base::crypto::SHA256("blob " + std::string(content))).substr(0, 40);
}

}  // namespace

// The returned handler holds its own copy of the mux, but the routes in it capture this, so the
// Hub must outlive the handler.
base::http::Handler Hub::handler() {
  base::http::Mux mux;
  mux.Handle("POST /standin/{what}", [this](ResponseWriter& w, Request& r) { steer(w, r); });
  mux.Handle("GET /standin/requests", [this](ResponseWriter& w, Request&) {
    std::lock_guard lock(mu_);
    writeJSON(w, 200, {{"requests", seen_}, {"busy", busy_.size()}, {"peak", peak_}});
  });
  mux.Handle("GET /api/models/{owner}/{name}/tree/main", [this](ResponseWriter& w, Request& r) { listing(w, r); });
  mux.Handle("GET /{owner}/{name}/resolve/main/{path...}", [this](ResponseWriter& w, Request& r) { resolve(w, r); });
  mux.Handle("GET /standin/hop/{n}", [this](ResponseWriter& w, Request& r) {
    if (enter(w, r)) return;
    const int n = int(base::ParseInt(r.PathValue("n")).value_or(0));
    const std::string to = r.query().Get("to");
    // Each hop counts down by one and the last goes to the target: hop/2 leads to hop/1, and hop/1
    // to `to`. The target is escaped again on the way, since a signed address has a "?" and "&" of
    // its own that would otherwise be read as parameters of the hop. A count that does not parse
    // becomes 0 and goes straight to the target.
    w.header().Set("Location", n > 1 ? fmt::format("/standin/hop/{}?to={}", n - 1, base::http::QueryEscape(to)) : to);
    w.WriteHeader(302);
  });
  mux.Handle("GET /v2/{owner}/{name}/manifests/{tag}", [this](ResponseWriter& w, Request& r) { manifest(w, r); });
  mux.Handle("GET /v2/{owner}/{name}/blobs/{digest}", [this](ResponseWriter& w, Request& r) { blob(w, r); });
  mux.Handle("GET /api/models", [this](ResponseWriter& w, Request& r) {
    if (enter(w, r)) return;
    nlohmann::json rows = nlohmann::json::array();
    {
      std::lock_guard lock(mu_);
      if (auto it = searches_.find(r.query().Get("search")); it != searches_.end()) rows = it->second;
    }
    writeJSON(w, 200, rows);
  });
  mux.Handle("GET /search", [this](ResponseWriter& w, Request& r) {
    if (enter(w, r)) return;
    std::string html;
    // Taken before the lock below, as nextCut locks mu_ itself. Search pages and file bodies use
    // up the same count of cuts.
    const int64_t cut = nextCut();
    {
      std::lock_guard lock(mu_);
      html = site_;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Content-Length", std::to_string(html.size()));
    w.WriteHeader(200);
    // Content-Length has already named the whole page, so the client can tell that the body
    // stopped early. A cut at or past the page's end sends the page whole, though it has been used
    // up.
    if (cut >= 0 && cut < int64_t(html.size())) {
      (void)w.Write(html.substr(0, size_t(cut)));
      (void)w.Flush();
      return w.Abort();
    }
    (void)w.Write(html);
  });
  mux.Handle("GET /api/models/{owner}/{name}", [this](ResponseWriter& w, Request& r) { modelInfo(w, r); });
  mux.Handle("GET /{owner}/{name}", [this](ResponseWriter& w, Request& r) { page(w, r); });
  return [mux](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); };
}

void Hub::steer(ResponseWriter& w, Request& r) {
  const std::string what = r.PathValue("what");
  auto body = r.ReadBody(1 << 20);
  nlohmann::json in = base::json::ParseLoose(body.value_or(""));
  if (!in.is_object()) return writeJSON(w, 400, {{"error", "need a JSON object"}});
  // Held to the end, hashing of files included, so no request sees a half-applied steering.
  // Nothing called from here may lock mu_ again.
  std::lock_guard lock(mu_);
  if (what == "hf") {
    // The entry is made even when no files are named, so the repository is then listed as empty
    // instead of answering 404. Later posts for the same repository add to it.
    std::vector<file>& files = repos_[in.value("repo", "")];
    // A status of 0 opens the repository again, because refuse acts only on a non-zero one.
    if (in.contains("gated")) gated_[in.value("repo", "")] = in["gated"].get<int>();
    for (const auto& f : in["files"]) {
      file x{.path = f.value("path", ""), .local = f.value("file", ""), .lfs = f.value("lfs", true)};
      // Files handled before the unreadable one stay registered; the post is not rolled back.
      if (!measure(x.local, x.size, x.sha256)) return writeJSON(w, 400, {{"error", "cannot read " + x.local}});
      // A path posted twice replaces the older entry, which keeps paths unique within a
      // repository.
      std::erase_if(files, [&](const file& old) { return old.path == x.path; });
      files.push_back(x);
    }
  } else if (what == "ollama") {
    nlohmann::json layers = nlohmann::json::array();
    for (const auto& l : in["layers"]) {
      nlohmann::json layer = {{"mediaType", l.value("mediaType", "")}};
      if (l.contains("file")) {
        file x{.local = l["file"].get<std::string>()};
        if (!measure(x.local, x.size, x.sha256)) return writeJSON(w, 400, {{"error", "cannot read " + x.local}});
        // The digest is both the key in blobs_ and the file's path, and blob builds the storage
        // address from that path.
        x.path = "sha256:" + x.sha256;
        blobs_[x.path] = x;
        layer["digest"] = x.path;
        layer["size"] = x.size;
      } else {
        // A layer without a file only declares its digest and size. Nothing goes into blobs_, so
        // asking for that blob gives 404 unless another layer brought a file with the same digest.
        layer["digest"] = l.value("digest", "");
        layer["size"] = l.value("size", 0);
      }
      layers.push_back(layer);
    }
    manifests_[in.value("repo", "") + ":" + in.value("tag", "latest")] = {
        {"schemaVersion", 2}, {"mediaType", kManifestAccept}, {"layers", layers}};
  } else if (what == "rename") {
    // An empty "to" takes the renaming back, since refuse ignores an empty new name.
    renamed_[in.value("from", "")] = in.value("to", "");
  } else if (what == "page") {
    pages_[in.value("repo", "")] = in.value("html", "");
  } else if (what == "search") {
    searches_[in.value("search", "")] = in.value("rows", nlohmann::json::array());
  } else if (what == "site") {
    site_ = in.value("html", "");
  } else if (what == "model") {
    // Kept as text in both cases, so a broken "raw" answer reaches the client unparsed.
    infos_[in.value("repo", "")] = in.contains("raw") ? in.value("raw", "") : in.value("info", nlohmann::json::object()).dump();
  } else if (what == "fault") {
    // Only the keys present in the post change; the other faults stay in force until they are
    // steered back.
    if (in.contains("status")) fault_.status = in["status"].get<int>();
    if (in.contains("cutAfter")) {
      fault_.cutAfter = in["cutAfter"].get<int64_t>();
      // Read only together with cutAfter: a post with "times" alone changes nothing.
      fault_.times = in.value("times", 1);
    }
    if (in.contains("rate")) fault_.rate = in["rate"].get<int64_t>();
    if (in.contains("hold")) fault_.hold = in["hold"].get<bool>();
    if (in.contains("listing")) fault_.listing = in["listing"].get<int>();
    if (in.contains("lie")) fault_.lie = in["lie"].get<int64_t>();
    if (in.contains("endless")) fault_.endless = in["endless"].get<bool>();
    if (in.contains("page")) fault_.page = in["page"].get<int64_t>();
    if (in.contains("retryAfter")) {
      fault_.retryAfter = in["retryAfter"].get<int64_t>();
      // Both settings fall back to their defaults when a new retryAfter comes without them, so an
      // earlier "files":true does not linger.
      fault_.limited = in.value("limited", 1);
      fault_.limitFiles = in.value("files", false);
    }
  } else if (what == "redirect") {
    if (in.contains("via")) fault_.via = in["via"].get<int>();
    if (in.contains("scheme")) fault_.scheme = in["scheme"].get<std::string>();
  } else {
    return writeJSON(w, 404, {{"error", "no such steering route"}});
  }
  writeJSON(w, 200, {{"ok", true}});
}

// busy_ counts requests by repository, but peak_ takes the number of keys: two requests for one
// repository raise it to 1, requests for two repositories to 2.
Hub::inFlight::inFlight(Hub& h, const Request& r) : h_(h), repo_(r.PathValue("owner") + "/" + r.PathValue("name")) {
  std::lock_guard lock(h_.mu_);
  ++h_.busy_[repo_];
  h_.peak_ = std::max(h_.peak_, h_.busy_.size());
}

Hub::inFlight::~inFlight() {
  std::lock_guard lock(h_.mu_);
  // The key has to go at zero, or busy_.size() would go on counting repositories that nobody reads
  // any more.
  if (--h_.busy_[repo_] == 0) h_.busy_.erase(repo_);
}

// With cutAfter 100 and times 2, two calls return 100 and the third returns -1. Reading and
// counting down happen under one lock, so parallel bodies cannot take the same cut twice.
int64_t Hub::nextCut() {
  std::lock_guard lock(mu_);
  if (fault_.times <= 0) return -1;
  const int64_t cut = fault_.cutAfter;
  if (--fault_.times == 0) fault_.cutAfter = -1;
  return cut;
}

// A caller must return at once on true, as the answer is then already written. The request is
// recorded before the fault is applied, so failed requests show up in the list too. The steering
// routes and GET /standin/requests do not come through here, which lets a test lift a fault that
// is in force.
bool Hub::enter(ResponseWriter& w, Request& r) {
  int status = 0;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({{"method", r.method()},
                     {"path", r.path()},
                     {"query", r.rawQuery()},
                     {"range", r.header().Get("Range")},
                     {"accept", r.header().Get("Accept")},
                     {"authorization", r.header().Get("Authorization")}});
    status = fault_.status;
  }
  if (status == 0) return false;
  w.header().Set("Content-Type", "text/plain");
  w.WriteHeader(status);
  (void)w.Write(fmt::format("fault {}\n", status));
  return true;
}

void Hub::listing(ResponseWriter& w, Request& r) {
  // Made before enter so that a request answered by a fault counts as well; the destructor takes
  // it off on whichever return is reached.
  const inFlight counted(*this, r);
  if (enter(w, r)) return;
  int refused = 0;
  {
    std::lock_guard lock(mu_);
    refused = fault_.listing;
  }
  if (refused != 0) return writeJSON(w, refused, {{"error", "You have been rate-limited; try again later."}});
  const std::string repo = r.PathValue("owner") + "/" + r.PathValue("name");
  // Comes before the lookup, so a renamed or gated name need not have files in repos_.
  if (refuse(w, r, repo)) return;
  nlohmann::json out = nlohmann::json::array();
  int64_t page = 0;
  {
    std::lock_guard lock(mu_);
    auto it = repos_.find(repo);
    if (it == repos_.end()) return writeJSON(w, 404, {{"error", "Repository not found"}});
    std::set<std::string> folders;
    for (const file& f : it->second) {
      // Emits each parent folder once, ahead of the first file in it: "a/b/c.gguf" gives "a", then
      // "a/b", then the file. The set spans the whole repository, so a second file in "a/b" adds
      // no folder entry.
      for (size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
        if (folders.insert(f.path.substr(0, slash)).second) {
          out.push_back({{"type", "directory"}, {"path", f.path.substr(0, slash)}, {"size", 0}});
        }
      }
      // An LFS entry shows its pointer's size at the top and the file's real size in the "lfs"
      // object. 134 is the length of the text lfsPointer makes for a nine-digit size; it is sent
      // as a constant for other sizes too.
      nlohmann::json e = {{"type", "file"}, {"path", f.path}, {"size", f.lfs ? 134 : f.size}};
      // A file kept in git gets no "lfs" object, so its SHA-256 does not appear in the listing.
      if (f.lfs) e["lfs"] = {{"oid", f.sha256}, {"size", f.size}, {"pointerSize", 134}};
      out.push_back(e);
    }
    page = fault_.page;
  }
  if (page > 0) {
    // The hub's cursor is opaque to its callers; here it is the index of the page's first entry.
    const int64_t from = std::clamp<int64_t>(base::ParseInt(r.query().Get("cursor")).value_or(0), 0, int64_t(out.size()));
    const int64_t to = std::min<int64_t>(from + page, int64_t(out.size()));
    if (to < int64_t(out.size())) {
      std::string scheme;
      {
        std::lock_guard lock(mu_);
        scheme = scheme_;
      }
      w.header().Set("Link", fmt::format("<{}://{}/api/models/{}/tree/main?recursive=true&cursor={}>; rel=\"next\"", scheme,
                                         r.host(), repo, to));
    }
    out = nlohmann::json(std::vector<nlohmann::json>(out.begin() + from, out.begin() + to));
  }
  writeJSON(w, 200, out);
}

// The order matters: a rate limit hides a renaming, and a renaming hides a gate. True means the
// answer is written and the caller must return. It locks mu_ itself, so callers must not hold it.
bool Hub::refuse(ResponseWriter& w, Request& r, const std::string& repo) {
  int64_t wait = 0;
  std::string moved;
  int gated = 0;
  {
    std::lock_guard lock(mu_);
    const bool download = r.method() == "GET" && r.path().find("/resolve/") != std::string::npos;
    // Only a request that the limit covers uses up a count. With limitFiles set, listings and HEAD
    // requests pass without lowering it.
    if (fault_.limited > 0 && (!fault_.limitFiles || download)) {
      --fault_.limited;
      wait = fault_.retryAfter;
    }
    if (auto it = renamed_.find(repo); it != renamed_.end()) moved = it->second;
    if (auto it = gated_.find(repo); it != gated_.end()) gated = it->second;
  }
  if (wait > 0) {
    w.header().Set("Retry-After", std::to_string(wait));
    w.header().Set("RateLimit", fmt::format("\"api\";r=0;t={}", wait));
    w.header().Set("RateLimit-Policy", "\"fixed window\";\"api\";q=500;w=300");
    writeJSON(w, 429, {{"error", "You have been rate-limited; you can retry this action in about " + std::to_string(wait) +
                                      " seconds."}});
    return true;
  }
  if (!moved.empty()) {
    // The hub names the new place relative to itself, the query kept.
    std::string to = r.rawPath();
    // The slashes on both sides keep "a/b" from matching inside "/a/bc/". For
    // "/old/name/resolve/main/x" only the name between them is replaced, giving
    // "/new/name/resolve/main/x".
    const size_t at = to.find("/" + repo + "/");
    if (at != std::string::npos) to.replace(at + 1, repo.size(), moved);
    if (!r.rawQuery().empty()) to += "?" + r.rawQuery();
    w.header().Set("Location", to);
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(307);
    if (r.method() != "HEAD") (void)w.Write("Temporary Redirect. Redirecting to " + to);
    return true;
  }
  if (gated != 0) {
    const std::string why = "Access to model " + repo +
                            " is restricted. You must have access to it and be authenticated to access it. Please log in.";
    w.header().Set("X-Error-Code", "GatedRepo");
    w.header().Set("X-Error-Message", why);
    writeJSON(w, gated, {{"error", why}});
    return true;
  }
  return false;
}

void Hub::resolve(ResponseWriter& w, Request& r) {
  const inFlight counted(*this, r);
  if (enter(w, r)) return;
  const std::string repo = r.PathValue("owner") + "/" + r.PathValue("name");
  const std::string path = r.PathValue("path");
  if (refuse(w, r, repo)) return;
  file found;
  {
    std::lock_guard lock(mu_);
    auto it = repos_.find(repo);
    if (it != repos_.end()) {
      for (const file& f : it->second) {
        if (f.path == path) found = f;
      }
    }
  }
  // An empty local path means not found: steer stores no file that it could not open, so a stored
  // one has a path.
  if (found.local.empty()) return writeJSON(w, 404, {{"error", "Entry not found"}});
  // What the hub says of a file on its resolve answer. An LFS file's git object is its
  // pointer, so its ETag names the pointer and X-Linked-Etag the file's SHA-256; a file
  // kept in git has only the ETag of its content.
  w.header().Set("X-Repo-Commit", std::string(kCommit));
  if (found.lfs) {
    w.header().Set("ETag", "\"" + gitOid(lfsPointer(found)) + "\"");
    w.header().Set("X-Linked-Etag", "\"" + found.sha256 + "\"");
    w.header().Set("X-Linked-Size", std::to_string(found.size));
  } else {
    // Made from the file's digest, so the tag changes with the content and the file need not be
    // read again.
    w.header().Set("ETag", "\"" + gitOid(found.sha256) + "\"");
  }
  // The headers set above go out with the body here, whereas an LFS file carries them on its
  // redirect.
  if (!found.lfs) return sendFile(w, r, found);
  int via = 0;
  {
    std::lock_guard lock(mu_);
    via = fault_.via;
  }
  std::string to = storageURL(repo, found);
  // With via 2 the client meets two hops between this answer and the storage.
  if (via > 0) to = fmt::format("/standin/hop/{}?to={}", via, base::http::QueryEscape(to));
  w.header().Set("Location", to);
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(302);
  if (r.method() != "HEAD") (void)w.Write("Found. Redirecting to " + to);
}

base::http::Handler Hub::storageHandler() {
  base::http::Mux mux;
  mux.Handle("GET /repos/{owner}/{name}/{sha}", [this](ResponseWriter& w, Request& r) { storage(w, r); });
  mux.Handle("GET /ollama/{digest}", [this](ResponseWriter& w, Request& r) { storageBlob(w, r); });
  return [mux](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); };
}

void Hub::setScheme(std::string scheme) {
  std::lock_guard lock(mu_);
  scheme_ = std::move(scheme);
}

// The caller chooses the text, and both sides must use the same one: blob signs "ollama/" plus the
// digest, and storageBlob computes that again to compare.
std::string Hub::sign(const std::string& what) {
  std::lock_guard lock(mu_);
  return base::HexEncode(base::crypto::SHA256(secret_ + what));
}

void Hub::setStorage(std::string base) {
  std::lock_guard lock(mu_);
  storage_ = std::move(base);
  // The key depends on the base address and on this object's place in memory, so two live hubs
  // sign differently. Setting another base makes addresses handed out earlier fail with 403.
  secret_ = base::HexEncode(base::crypto::SHA256(storage_ + std::to_string(reinterpret_cast<uintptr_t>(this))));
}

std::string Hub::storageURL(const std::string& repo, const file& f) {
  std::lock_guard lock(mu_);
  std::string base = storage_;
  if (!fault_.scheme.empty()) base = fault_.scheme + base.substr(base.find(':'));
  // The hash is worked out here because sign would lock mu_ a second time. The signed text must
  // stay the same as the one in storage, the key followed by "owner/name/sha".
  return fmt::format("{}/repos/{}/{}?X-Amz-Expires=3600&X-Amz-Signature={}", base, repo, f.sha256,
                     base::HexEncode(base::crypto::SHA256(secret_ + repo + "/" + f.sha256)));
}

// What signed storage answers a request it will not serve; false when it serves it.
static bool storageRefuses(ResponseWriter& w, Request& r, const std::string& want) {
  // Tested before the signature, so a client that carries its Authorization along the redirect
  // gets 400 even with a valid address.
  if (!r.header().Get("Authorization").empty()) {
    w.header().Set("Content-Type", "application/xml");
    w.WriteHeader(400);
    (void)w.Write("<Error><Code>InvalidArgument</Code><Message>Only one auth mechanism allowed</Message></Error>");
    return true;
  }
  if (r.query().Get("X-Amz-Signature") != want) {
    w.header().Set("Content-Type", "application/xml");
    w.WriteHeader(403);
    (void)w.Write("<Error><Code>SignatureDoesNotMatch</Code></Error>");
    return true;
  }
  return false;
}

void Hub::storageBlob(ResponseWriter& w, Request& r) {
  if (enter(w, r)) return;
  const std::string digest = r.PathValue("digest");
  file found;
  {
    std::lock_guard lock(mu_);
    if (auto it = blobs_.find(digest); it != blobs_.end()) found = it->second;
  }
  // The signature is compared before the file is looked at, so a bad one gives 403 for an unknown
  // digest too.
  if (storageRefuses(w, r, sign("ollama/" + digest))) return;
  if (found.local.empty()) return writeJSON(w, 404, {{"error", "NoSuchKey"}});
  sendFile(w, r, found);
}

void Hub::storage(ResponseWriter& w, Request& r) {
  if (enter(w, r)) return;
  const std::string sha = r.PathValue("sha");
  const std::string repo = r.PathValue("owner") + "/" + r.PathValue("name");
  file found;
  std::string want;
  {
    std::lock_guard lock(mu_);
    want = base::HexEncode(base::crypto::SHA256(secret_ + repo + "/" + sha));
    if (auto it = repos_.find(repo); it != repos_.end()) {
      for (const file& f : it->second) {
        // The address names content, not a path, so LFS files with equal bytes in one repository
        // share it. Files kept in git do not match, as resolve sends them directly.
        if (f.lfs && f.sha256 == sha) found = f;
      }
    }
  }
  if (storageRefuses(w, r, want)) return;
  if (found.local.empty()) return writeJSON(w, 404, {{"error", "NoSuchKey"}});
  // Starts only after the checks, so a refused request does not count, and lasts until sendFile
  // returns, which keeps the repository busy for the whole body.
  const inFlight counted(*this, r);
  sendFile(w, r, found);
}

void Hub::manifest(ResponseWriter& w, Request& r) {
  if (enter(w, r)) return;
  // Compared as a whole string: a list of types that includes this one is refused too.
  if (r.header().Get("Accept") != kManifestAccept) {
    return writeJSON(w, 400, {{"errors", {{{"code", "MANIFEST_INVALID"}, {"message", "unsupported Accept"}}}}});
  }
  const std::string key = r.PathValue("owner") + "/" + r.PathValue("name") + ":" + r.PathValue("tag");
  nlohmann::json m;
  {
    std::lock_guard lock(mu_);
    auto it = manifests_.find(key);
    if (it != manifests_.end()) m = it->second;
  }
  // A json value that was never assigned is null, which here means that no manifest has this key.
  if (m.is_null()) return writeJSON(w, 404, {{"errors", {{{"code", "MANIFEST_UNKNOWN"}}}}});
  w.header().Set("Content-Type", std::string(kManifestAccept));
  w.WriteHeader(200);
  (void)w.Write(m.dump());
}

void Hub::blob(ResponseWriter& w, Request& r) {
  const inFlight counted(*this, r);
  if (enter(w, r)) return;
  file found;
  {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(r.PathValue("digest"));
    if (it != blobs_.end()) found = it->second;
  }
  if (found.local.empty()) return writeJSON(w, 404, {{"errors", {{{"code", "BLOB_UNKNOWN"}}}}});
  // The registry hands every blob to its storage under a short-lived signed address.
  std::string base;
  {
    std::lock_guard lock(mu_);
    base = storage_;
    // The same scheme swap as in storageURL, so the "scheme" steering reaches registry blobs as
    // well.
    if (!fault_.scheme.empty()) base = fault_.scheme + base.substr(base.find(':'));
  }
  const std::string to = fmt::format("{}/ollama/{}?X-Amz-Expires=1200&X-Amz-Signature={}", base, found.path,
                                     sign("ollama/" + found.path));
  w.header().Set("Location", to);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(307);
  (void)w.Write("<a href=\"" + to + "\">Temporary Redirect</a>.\n");
}

void Hub::page(ResponseWriter& w, Request& r) {
  if (enter(w, r)) return;
  std::string html;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(r.PathValue("owner") + "/" + r.PathValue("name"));
    if (it == pages_.end()) return writeJSON(w, 404, {{"error", "not found"}});
    // Copied out so that mu_ is free again before the page is written to a client that may be
    // slow.
    html = it->second;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(html);
}

void Hub::modelInfo(ResponseWriter& w, Request& r) {
  if (enter(w, r)) return;
  std::string body;
  {
    std::lock_guard lock(mu_);
    auto it = infos_.find(r.PathValue("owner") + "/" + r.PathValue("name"));
    if (it == infos_.end()) return writeJSON(w, 404, {{"error", "Repository not found"}});
    // Already text as steer stored it, so it goes out byte for byte, valid JSON or not.
    body = it->second;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Hub::sendFile(ResponseWriter& w, Request& r, const file& f) {
  // Both ends are inclusive, so an empty file has to = -1 and a length of 0.
  int64_t from = 0, to = f.size - 1;
  const std::string range = r.header().Get("Range");
  const bool ranged = parseRange(range, f.size, from, to);
  if (ranged && from >= f.size) {
    w.header().Set("Content-Range", fmt::format("bytes */{}", f.size));
    return w.WriteHeader(416);
  }
  // Answered ahead of the faults below, so a HEAD is not held, uses up no cut and names the real
  // length.
  if (r.method() == "HEAD") {
    w.header().Set("Content-Length", std::to_string(to - from + 1));
    w.header().Set("Accept-Ranges", "bytes");
    return w.WriteHeader(200);
  }
  while (true) {
    {
      // The lock is taken anew on each round and dropped before the wait; otherwise steer could
      // never get in to lift the hold.
      std::lock_guard lock(mu_);
      if (!fault_.hold) break;
    }
    if (r.context().Wait(base::kMillisecond * 10)) return;
  }
  // Read after the hold, like the faults below, so what a test steers while a body waits still
  // applies to it.
  const int64_t cutAfter = nextCut();
  int64_t rate = 0, lie = 0;
  bool endless = false;
  {
    std::lock_guard lock(mu_);
    rate = fault_.rate;
    // A lie no longer than the file is ignored, which keeps the length below positive.
    lie = fault_.lie > f.size ? fault_.lie : 0;
    endless = fault_.endless;
  }
  std::ifstream in(f.local, std::ios::binary);
  // Has to be found out before any header is sent, while a 500 is still possible.
  if (!in) return writeJSON(w, 500, {{"error", "cannot read the file"}});
  in.seekg(from);
  const int64_t real = to - from + 1;
  // A lying host claims a longer file; an endless one names no length and never stops.
  const int64_t claimed = lie > 0 ? lie : f.size;
  // For a file of 100 bytes, a lie of 150 and "bytes=40-", real is 60 and length 110: the header
  // reads "bytes 40-149/150", and 50 zeros follow the 60 bytes of the file.
  const int64_t length = lie > 0 ? lie - from : real;
  if (endless) {
    w.header().Set("Transfer-Encoding", "chunked");
  } else {
    w.header().Set("Content-Length", std::to_string(length));
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (ranged) w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", from, from + length - 1, claimed));
  w.WriteHeader(ranged ? 206 : 200);
  // Twenty pieces a second keep a pace; otherwise pieces of 256 KiB.
  const int64_t piece = rate > 0 ? std::max<int64_t>(1, rate / 20) : 256 << 10;
  std::string buf;
  for (int64_t sent = 0; endless || sent < length;) {
    int64_t n = endless ? piece : std::min(piece, length - sent);
    // Ends a piece where the file ends, so that no piece mixes file bytes with zeros.
    if (sent < real) n = std::min(n, real - sent);
    // The cut counts body bytes sent, not the offset in the file. Uncut pieces are at least one
    // byte, so only reaching the cut brings n to 0: a cut at 300000 without a rate sends 262144,
    // then 37856, then stops. A cut at exactly the body's length never shows, as the loop has
    // ended by then, unless the body is endless.
    if (cutAfter >= 0) n = std::min(n, cutAfter - sent);
    if (n <= 0) {
      (void)w.Flush();
      return w.Abort();
    }
    if (sent < real) {
      buf.resize(size_t(n));
      in.read(buf.data(), std::streamsize(n));
      // The file has become shorter since steer measured it. The status and length are already
      // sent, so breaking off is the only way left to show it.
      if (in.gcount() != n) return w.Abort();
    } else {
      buf.assign(size_t(n), '\0');
    }
    if (!w.Write(buf)) return w.Abort();
    sent += n;
    if (rate > 0) {
      if (!w.Flush() || r.context().Wait(base::kMillisecond * 50)) return;
    } else if (sent >= real && r.context().Done()) {
      return;
    }
  }
}

}  // namespace standin
