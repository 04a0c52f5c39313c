/*
 * Brings a model file into the node's folder in the background and reports on it without waiting
 * for the network. Ensure answers from the disk or from a table of jobs keyed by file path, and
 * starts a thread when neither has the file. That thread makes room, downloads to a ".part" file,
 * verifies it and renames it, then leaves its outcome in the job record for a later Ensure to
 * collect. The mutex `mu` guards the table and the records, and the destructor cancels and joins
 * the threads.
 */
#include "garnock/node/models/model_fetcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "artifact/manifest.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/log.h"
#include "base/strconv.h"
#include "download/attempt.h"
#include "garnock/node/models/bundle.h"

namespace garnock {
namespace {

constexpr base::Duration kProgressLogEvery = base::kSecond * 30;

}  // namespace

// The hub and its mirror hand every large file to a storage host on another origin (the
// mirror sometimes to the hub first), and a renamed repository adds a hop of its own.
const int kRedirects = 5;

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A missing manifest and one that fails verification look the same to the caller. The empty digest
// then makes `run` refuse the download.
std::pair<std::string, int64_t> catalogSums(std::string_view caPEM, const Assignment& a) {
  if (!a.Manifest) return {"", 0};
  auto m = artifact::Verify(*a.Manifest, caPEM);
  if (!m) return {"", 0};
  return {m->SHA256, m->Size};
}

base::Result<void> verifyFile(const std::string& path, const std::string& sha256, int64_t size) {
  auto d = artifact::HashFile(path);
  if (!d) return d.error();
  // The length is compared first, so a short file is reported by its byte counts and not as a
  // digest mismatch.
  if (size > 0 && d->size != size) return base::Errorf("downloaded {} bytes, the catalog says {}", d->size, size);
  // Only the expected digest is lowered, so a catalog may write it in uppercase.
  if (d->sha256 != lower(sha256)) {
    return base::Errorf("downloaded file has sha256 {}\u2026, the catalog says {}\u2026", d->sha256.substr(0, 16),
                        sha256.substr(0, 16));
  }
  return base::Ok();
}

int64_t sizeOf(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) return int64_t(fs::file_size(path, ec) * !ec);
  if (!fs::is_directory(st)) return 0;
  int64_t sum = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // Links are skipped, so data outside the tree is not counted. An entry that cannot be read
    // adds nothing and does not stop the sum.
    if (!it->is_symlink(e) && it->is_regular_file(e)) {
      auto n = it->file_size(e);
      if (!e) sum += int64_t(n);
    }
  }
  return sum;
}

modelFetcher::modelFetcher(std::string dir_, int64_t budget_)
    : dir(std::move(dir_)), budget(budget_), mirrors{{"huggingface.co", GARNOCK_HF_MIRROR}} {}

// The tasks are moved out under the lock but joined without it: a job needs `mu` to finish, so
// joining while holding it would deadlock. All are cancelled before the first join, so they wind
// down together.
modelFetcher::~modelFetcher() {
  std::vector<task> tasks;
  {
    std::lock_guard lock(mu);
    tasks = std::move(tasks_);
  }
  for (auto& t : tasks) t.cancel();
  for (auto& t : tasks) t.thread.join();
}

base::Time modelFetcher::clock() const { return now ? now->Now() : base::SystemClock().Now(); }
const base::Clock& modelFetcher::waits() const { return now ? *now : base::SystemClock(); }

// Creates a default client on first use unless one was set. Takes `mu`, so it must not be called
// with the lock held.
base::http::Client& modelFetcher::http() {
  std::lock_guard lock(mu);
  if (!client) client = std::make_shared<base::http::Client>();
  return *client;
}

int64_t modelFetcher::usedBytes() const { return sizeOf(dir); }

void modelFetcher::finish(const std::shared_ptr<fetchState>& job, std::optional<base::Error> err) {
  std::lock_guard lock(mu);
  job->done = true;
  job->err = std::move(err);
  finished_.notify_all();
}

void modelFetcher::awaitDone(const std::string& file) {
  std::unique_lock lock(mu);
  finished_.wait(lock, [&] {
    auto it = jobs.find(file);
    // Ensure erases a finished job when it reports it, so a missing entry also counts as ended.
    return it == jobs.end() || it->second->done;
  });
}

std::string progressText(int64_t got, int64_t total) {
  if (total <= 0) return "";
  // Integer division rounds down: 1 GiB of 3 GiB gives "33%".
  return fmt::format("{}%", got * 100 / total);
}

void modelFetcher::setProgress(const std::shared_ptr<fetchState>& job, int64_t got, int64_t total) {
  std::lock_guard lock(mu);
  job->got = got;
  // An unknown total does not overwrite the size that Ensure put in.
  if (total > 0) job->total = total;
}

// Meant to be called again and again. The first call for a missing file starts its job, later ones
// report progress, and the one that finds the job done returns its outcome and drops the record.
// The disk checks come before the lock because `mark` takes `mu` itself.
readiness modelFetcher::Ensure(const base::Context& ctx, const std::string& sha256, int64_t size,
                               const Assignment& a) {
  if (a.File.empty() || a.Kind == "comfyui") return {.ready = true};
  if (a.Bundle) {
    // A folder may exist half filled, so its completion mark decides; a single file gets its final
    // name only after verification, so its existence is enough.
    if (bundleComplete(a.File, sha256)) {
      mark(a.File, false);
      return {.ready = true};
    }
  } else if (base::fs::Exists(a.File)) {
    mark(a.File, false);
    return {.ready = true};
  }
  // With no address or no model folder there is nothing to fetch, so the caller is not held up.
  if (a.URL.empty() || dir.empty()) return {.ready = true};

  std::lock_guard lock(mu);
  auto it = jobs.find(a.File);
  if (it == jobs.end()) {
    auto job = std::make_shared<fetchState>();
    job->total = size;
    it = jobs.emplace(a.File, job).first;
    auto [jobCtx, cancel] = base::WithCancel(ctx);
    // The digest, size and assignment are captured by value, as the thread outlives this call and
    // its reference arguments.
    std::thread t([this, jobCtx = jobCtx, job, sha256, size, a] {
      if (a.Bundle) {
        runBundle(jobCtx, job, sha256, size, a);
      } else {
        run(jobCtx, job, sha256, size, a);
      }
    });
    tasks_.push_back({std::move(t), std::move(cancel)});
  } else if (it->second->done) {
    auto job = it->second;
    // Erased so that a failure is reported once and the next call starts a new job.
    jobs.erase(it);
    if (job->err) return {.ready = false, .progress = "", .err = job->err};
    return {.ready = true};
  }
  return {.ready = false, .progress = progressText(it->second->got, it->second->total)};
}

// The body of a single-file job. Each way out goes through `finish`; without it the record would
// stay undone and awaitDone would block.
void modelFetcher::run(const base::Context& ctx, const std::shared_ptr<fetchState>& job, const std::string& sha256,
                       int64_t size, const Assignment& a) {
  auto u = base::http::ParseURL(a.URL);
  if (!u || !(u->scheme == "https" || (allowTCP && u->scheme == "http"))) {
    return finish(job, base::Errorf("model URL {} is not https", base::Quote(a.URL)));
  }
  if (sha256.empty()) {
    return finish(job, base::Error("the catalog gives no sha256 for this model: not downloading an unverifiable file"));
  }
  if (auto r = base::fs::MkdirAll(dir, 0755); !r) return finish(job, r.error());
  const std::string part = a.File + ".part";
  if (size > 0) {
    const int64_t have = download::FileSize(part);
    // Only the missing bytes need room: with 4 of 10 GiB on disk that is 6. A partial file longer
    // than the expected size counts for nothing, so the full size is asked for.
    const int64_t need = have <= size ? size - have : size;
    if (auto r = makeRoom(a.Model, a.File, need); !r) return finish(job, r.error());
  }
  // Creates the marker; without one makeRoom would not consider this model for removal later.
  mark(a.File, true);
  auto r = fetchAny(ctx, job, sourcesOf(a), part, size, a.Model);
  if (r) {
    r = verifyFile(part, sha256, size);
    // Bytes that failed the check must not be resumed, so the partial file goes. After a failed
    // transfer it stays, and the next job can continue from it.
    if (!r) (void)base::fs::Remove(part);
  }
  // Both names are in the same folder, so the rename puts the verified file in place in one step
  // and Ensure cannot see it half written.
  if (r && std::rename(part.c_str(), a.File.c_str()) != 0) {
    r = base::Errorf("rename {} {}: {}", part, a.File, base::ErrnoText(errno));
  }
  if (r) base::log::Info("model downloaded and verified", {{"model", a.Model}, {"file", a.File}});
  finish(job, r ? std::nullopt : std::optional<base::Error>(r.error()));
}

base::Result<void> modelFetcher::download(const base::Context& ctx, const std::shared_ptr<fetchState>& job,
                                          const std::string& url, const std::string& path, int64_t size,
                                          int64_t minRate) {
  // Starts at the current time, so a download that ends within 30 seconds logs no progress line.
  base::Time lastLog = clock();
  const std::string file = baseName(path);
  download::Attempt at{.url = url,
                       .path = path,
                       .size = size,
                       .userAgent = "tamsel-node",
                       .client = &http(),
                       .redirects = kRedirects,
                       .redirectsToHTTP = allowTCP,
                       .minRate = minRate,
                       .window = window,
                       .clock = &waits(),
                       .onChunk = nullptr};
  // Both callbacks hold references to locals of this function, so they must not be used after
  // Fetch returns.
  at.onChunk = [&](int64_t got, int64_t total) {
    setProgress(job, got, total);
    base::Time t = clock();
    if (t - lastLog > kProgressLogEvery) {
      lastLog = t;
      base::log::Info("model download", {{"file", file}, {"done_mib", got >> 20}, {"of_mib", total >> 20}});
    }
  };
  at.onWait = [&](int64_t secs) {
    base::log::Info("model download: the host asked us to wait", {{"file", file}, {"url", url}, {"seconds", secs}});
  };
  return download::Fetch(ctx, at);
}

}  // namespace garnock
