/*
 * Answers digest lookups from a map and hashes what is missing on a background thread. fill() does
 * the lookup under the mutex and starts a task unless one is running; work() hashes without the
 * mutex, takes it briefly to store each digest, and then saves the whole map. `busy_` links the
 * two: fill() sets it before the thread starts, and work() clears it as its last step.
 */
#include "client/models/hash_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/fs.h"
#include "base/json.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

// Also bounds how much is read after the context ends, since that is checked once per chunk.
constexpr size_t kChunk = 1 << 20;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index. 0x2c gives "2c".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string hashKey(const std::string& path, const struct stat& st) {
  const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  return fmt::format("{}|{}|{}", path, int64_t(st.st_size), ns);
}

base::Result<std::string> fileSHA256(const base::Context& ctx, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::crypto::SHA256Stream sum;
  std::string buf(kChunk, '\0');
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return *ctx.Err();
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is tried again, by way of the context check above.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close() may change errno.
      const int e = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    sum.Write(std::string_view(buf.data(), size_t(n)));
  }
  ::close(fd);
  return hex(sum.Sum());
}

base::Result<std::string> fileSHA256(const std::string& path) { return fileSHA256(base::Background(), path); }

hashCache::hashCache(std::string dir, base::Context ctx) : dir_(std::move(dir)), ctx_(std::move(ctx)) {}

hashCache::~hashCache() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the join happens without the mutex: the task needs it to finish, and
    // joining while holding it would deadlock.
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

int hashCache::tasks() {
  std::lock_guard lock(mu_);
  return tasks_;
}

// The caller holds mu_. The map is created before the file is read, so a missing or unreadable
// file counts as empty and is not tried again.
void hashCache::load() {
  m_.emplace();
  auto text = base::fs::ReadFile(base::fs::Join(dir_, "local-hashes.json"));
  if (!text) return;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.value().is_string()) (*m_)[it.key()] = it.value().get<std::string>();
  }
}

void hashCache::fill(std::vector<LocalModel>& models) {
  std::lock_guard lock(mu_);
  if (!m_) load();
  std::vector<std::string> missing;
  for (auto& m : models) {
    if (!m.SHA256.empty()) continue;
    struct stat st {};
    // A model without a file, or whose file cannot be examined, keeps its empty digest and is not
    // queued.
    if (m.File.empty() || ::stat(m.File.c_str(), &st) != 0) continue;
    auto it = m_->find(hashKey(m.File, st));
    if (it != m_->end()) {
      m.SHA256 = it->second;
    } else {
      missing.push_back(m.File);
    }
  }
  // Dropping the list loses nothing, because the next fill() works it out afresh.
  if (missing.empty() || busy_ || ctx_.Done()) return;
  busy_ = true;
  ++tasks_;
  // Needed because assigning to a joinable std::thread ends the process. Joining under the mutex
  // cannot block on it: the task takes it for the last time to clear busy_.
  if (task_.joinable()) task_.join();  // the last task has ended: busy_ was false
  task_ = std::thread([this, paths = std::move(missing)]() mutable { work(std::move(paths)); });
}

void hashCache::work(std::vector<std::string> paths) {
  for (const std::string& path : paths) {
    if (ctx_.Done()) break;
    // Taken before hashing, so the digest is filed under the state seen first. If the file's size
    // or time changes meanwhile, the next lookup uses another key and misses.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (beforeHash) beforeHash(path);
    auto sum = fileSHA256(ctx_, path);
    // A file that cannot be read is passed over, and the remaining ones still get their turn.
    if (!sum) continue;
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      (*m_)[hashKey(path, st)] = *sum;
      nlohmann::ordered_json doc = nlohmann::ordered_json::object();
      for (const auto& [k, v] : *m_) doc[k] = v;  // std::map: keys ascending
      // The text is made under the mutex but written after it is released, so fill() does not wait
      // for the disk.
      bytes = base::json::Indented(doc, "  ");
    }
    // One task at a time, so this is the only writer; a failed write leaves the digest in memory.
    (void)writeFileAtomic(base::fs::Join(dir_, "local-hashes.json"), bytes, 0644);
  }
  std::lock_guard lock(mu_);
  busy_ = false;
}

}  // namespace client
