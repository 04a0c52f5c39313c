#include "agent/docs/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/docs/office.h"
#include "agent/tools/memory.h"
#include "base/cpus.h"
#include "base/json.h"
#include "base/strings.h"

namespace agent {
namespace {

const std::set<std::string, std::less<>> kPlainText = {
    ".txt", ".md",  ".markdown", ".csv", ".tsv",  ".json", ".jsonl", ".html", ".htm", ".xml",
    ".srt", ".vtt", ".log",      ".py",  ".js",   ".ts",   ".go",    ".rs",   ".java", ".c",
    ".h",   ".cpp", ".sh",       ".sql", ".yaml", ".yml",  ".toml",  ".ini",  ".tex", ".rst",
};
const std::set<std::string, std::less<>> kConverted = {".docx", ".pptx", ".pdf"};

struct searchArgs {
  std::string query;
  std::string dir;
  void ReadJSON(const base::json::Reader& r) {
    r.get("query", query);
    r.get("dir", dir);
  }
};

// The extension from the last "." of the name, in lower case.
std::string extOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

// What a text is as UTF-8: valid or not, and all ASCII or not.
struct utf8Kind {
  bool valid, ascii;
};

utf8Kind scanUTF8(std::string_view s) {
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  const char* p = s.data();
  const size_t n = s.size();
  bool ascii = true;
  for (size_t i = 0; i < n;) {
    // Thirty-two bytes of ASCII at a time, then eight: most text is all ASCII.
    uint64_t v[4];
    if (i + 32 <= n && (std::memcpy(v, p + i, 32), ((v[0] | v[1] | v[2] | v[3]) & kTops) == 0)) {
      i += 32;
      continue;
    }
    if (i + 8 <= n && (std::memcpy(v, p + i, 8), (v[0] & kTops) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    const size_t len = base::ValidUTF8Length(s.substr(i));
    if (len == 0) return {false, false};
    i += len;
  }
  return {true, ascii};
}

// The line feeds among `n` bytes, eight at a time.
size_t lineFeedsNarrow(const char* p, size_t n) {
  constexpr uint64_t kSevens = 0x7F7F7F7F7F7F7F7FULL, kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  constexpr uint64_t kLow16 = 0x00FF00FF00FF00FFULL, kSum16 = 0x0001000100010001ULL;
  size_t count = 0, i = 0;
  while (i + 8 <= n) {
    // Each byte of `feeds` counts the line feeds at its place, up to 255 words of eight.
    uint64_t feeds = 0;
    for (int words = 0; words < 255 && i + 8 <= n; ++words, i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= kFeeds;  // a line feed is now a zero byte
      // The top bit of each byte that is zero, and of no other (no carry crosses a byte).
      feeds += ~(((v & kSevens) + kSevens) | v | kSevens) >> 7;
    }
    const uint64_t pairs = (feeds & kLow16) + ((feeds >> 8) & kLow16);  // four sums of at most 510
    count += size_t((pairs * kSum16) >> 48);
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Thirty-two at a time, on a processor that has the instructions (the build's baseline
// does not): the count goes through every byte of every plain file searched.
[[gnu::target("avx2,popcnt")]] size_t lineFeedsWide(const char* p, size_t n) {
  const __m256i feed = _mm256_set1_epi8('\n');
  size_t count = 0, i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    count += size_t(__builtin_popcount(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, feed)))));
  }
  return count + lineFeedsNarrow(p + i, n - i);
}

const bool kWide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}();

size_t lineFeeds(const char* p, size_t n) { return kWide ? lineFeedsWide(p, n) : lineFeedsNarrow(p, n); }
#else
size_t lineFeeds(const char* p, size_t n) { return lineFeedsNarrow(p, n); }
#endif

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Reads the whole file into `buf`, which only grows, and gives its bytes there; nothing when
// it is longer than `cap` by now.
std::optional<std::string_view> readCapped(const base::fs::Root& root, const std::string& rel, int64_t size,
                                           int64_t cap, std::vector<char>& buf) {
  auto f = root.OpenFile(rel, O_RDONLY | O_NOFOLLOW);
  if (!f) return std::nullopt;
  // One byte more than allowed tells a file that grew past the limit since it was listed.
  size_t room = size_t(std::min(size, cap)) + 1, have = 0;
  for (;;) {
    if (buf.size() < room) buf.resize(room);
    auto n = f->ReadFull(buf.data() + have, room - have);
    if (!n) return std::nullopt;
    have += *n;
    if (have < room) break;
    if (int64_t(have) > cap) return std::nullopt;
    room = std::min<size_t>(room * 2, size_t(cap) + 1);
  }
  return std::string_view(buf.data(), have);
}

// One passage as it lies in its file's text.
struct cut {
  int line, end;
  size_t at, size;  // of the trimmed text
};

// Cuts `text` into passages of whole lines, handing each to `emit` in line order. A
// passage takes lines while it stays within kPassageChars characters (a line feed counts
// as one), and at least one line.
template <typename F>
void cutLines(std::string_view text, bool ascii, F&& emit) {
  // A passage is the run of whole lines from `from`, taken from the text as it lies.
  size_t from = 0, size = 0;
  int first = 1, n = 0;
  auto close = [&](size_t to, int end) {
    std::string_view t = base::TrimSpace(text.substr(from, to - from));
    if (!t.empty()) emit(cut{first, end, size_t(t.data() - text.data()), t.size()});
  };
  if (ascii) {
    // A character is a byte, so a passage from `from` takes every line that ends (at its
    // line feed, or at the end of the text) within kPassageChars bytes of it: a search for
    // the last line feed there instead of a walk through every line.
    const char* p = text.data();
    for (;;) {
      const size_t rest = text.size() - from;
      const void* nl = rest <= kPassageChars ? nullptr : ::memrchr(p + from, '\n', kPassageChars + 1);
      if (rest > kPassageChars && !nl) nl = std::memchr(p + from + kPassageChars + 1, '\n', rest - kPassageChars - 1);
      if (!nl) break;  // the rest is one passage
      const size_t to = size_t(static_cast<const char*>(nl) - p) + 1;
      const int lines = int(lineFeeds(p + from, to - from));
      close(to, first + lines - 1);
      from = to;
      first += lines;
    }
    close(text.size(), first + int(lineFeeds(p + from, text.size() - from)));
    return;
  }
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    const size_t lineEnd = nl == std::string_view::npos ? text.size() : nl;
    ++n;
    const size_t chars = charCount(text.substr(at, lineEnd - at));
    if (size > 0 && size + chars > kPassageChars) {
      close(at, n - 1);
      from = at;
      size = 0;
      first = n;
    }
    size += chars + 1;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  close(text.size(), n);
}

constexpr size_t kNotKept = SIZE_MAX;

// A file the walk found that may be read, and what reading it gave.
struct job {
  std::string rel{}, ext{};
  std::shared_ptr<const base::fs::Root> folder{};  // the folder holding it, where it is `name`
  std::string name{};
  int64_t size = 0;
  bool plain = false;
  bool done = false;
  bool ok = false;          // read, converted and valid UTF-8
  size_t textSize = 0;      // bytes of text, for the limit on all of them
  std::unique_ptr<char[]> kept{};  // the text of the passages kept, one after the other
  std::vector<cut> cuts{};  // `at` into `kept`, kNotKept for a passage not kept
  std::vector<size_t> lengths{};  // of each cut, with `tf`, when the terms are counted
  std::vector<int> tf{};
};

// What the walk read, in walk order: the files and their passages, with each passage's
// terms counted when a query was given. Only the passages that can be shown keep their
// text: those holding a query term and those the meaning search considers.
struct corpus {
  std::vector<std::string> files;
  struct passage {
    uint32_t file;
    int line, end;
    std::string_view text;  // empty, with no data, when not kept
  };
  std::vector<passage> passages;
  std::vector<size_t> lengths;
  std::vector<int> tf;
  std::vector<std::unique_ptr<char[]>> store;  // the kept texts
};

// What the reader is asked for.
struct wanted {
  const std::vector<std::string>* query;  // null: count nothing and keep every passage
  size_t firstKept;                       // the first passages of the walk kept whatever they hold
};

// Files are read, converted, cut and counted on a thread per processor the process may
// use (at most 16, the walking one among them) while the walk goes on, and taken into the
// corpus strictly in walk order, so the limits on files and bytes pick the same files as
// one reader would. Ahead of the oldest file not taken yet, threads read at most as many
// files as the corpus can still take, and 64 MiB on disk: every one of them may yet be
// wanted, so a workspace over the limits costs little more than one at them. A window of
// a few files, and then one of 256, left threads idle behind one slow document. Each thread
// reads into one buffer of its own: the texts of a search are tens of MiB, and fresh
// memory for each (a page fault every 4 KiB) cost as much as reading them.
class reader {
 public:
  reader(const base::fs::Root& root, wanted want) : root_(root), want_(want) {}

  corpus read(const std::string& dir) {
    const unsigned helpers = std::min(kReaders, base::UsableCPUs()) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) threads.emplace_back([this] { work(); });
    // A walk that throws still lets the threads finish before the error goes on.
    std::exception_ptr walkFailed;
    try {
      size_t slash = dir.rfind('/');
      // The workspace's own handle, not owned here.
      const std::shared_ptr<const base::fs::Root> top(&root_, [](const base::fs::Root*) {});
      entry(top, dir, dir, slash == std::string::npos ? dir : dir.substr(slash + 1), true);
      hand();  // a file searched on its own
    } catch (...) {
      walkFailed = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      walked_ = true;
      if (walkFailed) {
        stopped_ = true;
        if (!failure_) failure_ = walkFailed;
      }
    }
    cv_.notify_all();
    work();
    for (auto& t : threads) t.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(out_);
  }

 private:
  static constexpr unsigned kReaders = 16;
  static constexpr int64_t kAheadBytes = 64 << 20;  // of the files taken but not yet in the corpus, on disk
  static constexpr size_t kHandOver = 32;           // files found, at most, before the threads get them

  // `at` is the entry's path in `folder` and `rel` its path in the workspace. Each folder
  // walked gets a handle of its own, so the status and the opening of each file in it are
  // one call on one name, not a walk down the whole path again.
  void entry(const std::shared_ptr<const base::fs::Root>& folder, const std::string& at, const std::string& rel,
             std::string_view name, bool start) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    auto st = folder->Lstat(at);
    if (!st) return;
    if (S_ISDIR(st->st_mode)) {
      if (!start && (name.starts_with(".") || name == "node_modules")) return;
      auto opened = folder->OpenRoot(at);
      if (!opened) return;
      const auto inside = std::make_shared<const base::fs::Root>(std::move(*opened));
      auto names = inside->List(".");
      if (!names) return;
      // What the walk found so far goes to the threads before the folder's own entries.
      hand();
      for (const auto& n : *names) entry(inside, n, rel == "." ? n : rel + "/" + n, n, false);
      hand();
      return;
    }
    if (!S_ISREG(st->st_mode)) return;
    std::string ext = extOf(name);
    const bool plain = kPlainText.contains(ext);
    if (!plain && !kConverted.contains(ext)) return;
    if (st->st_size > (ext == ".pdf" ? kSearchMaxPDF : kSearchMaxFile)) return;
    found_.push_back(
        {.rel = rel, .ext = std::move(ext), .folder = folder, .name = at, .size = st->st_size, .plain = plain});
    if (found_.size() >= kHandOver) hand();
  }

  // Hands the files found to the threads, in walk order, under one lock for the lot. A lock
  // and a wake-up for each file made the walk wait on the threads it fed: on a busy machine
  // the walk alone took most of a search.
  void hand() {
    if (found_.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (job& j : found_) jobs_.push_back(std::move(j));
    }
    found_.clear();
    cv_.notify_all();
  }

  void work() {
    std::vector<char> buf;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_.load(std::memory_order_relaxed) || (walked_ && next_ == jobs_.size())) return;
      if (next_ < jobs_.size() &&
          (next_ == taken_ || (next_ - taken_ < wantedAhead() && ahead_ + jobs_[next_].size <= kAheadBytes))) {
        job& j = jobs_[next_++];
        ahead_ += j.size;
        // The text taken so far only grows: a plain file too big for it now stays too big,
        // and a file that starts past the first passages kept whole stays past them.
        const bool read = !(j.plain && j.size + total_ > kSearchMaxText);
        const bool keepAll = out_.passages.size() < want_.firstKept;
        lock.unlock();
        if (read) {
          try {
            load(j, buf, keepAll);
          } catch (...) {
            lock.lock();
            if (!failure_) failure_ = std::current_exception();
            stopped_ = true;
            cv_.notify_all();
            return;
          }
        }
        lock.lock();
        j.done = true;
        // Only a move of the window's head frees a waiting thread; a file done behind it
        // changes nothing another thread waits on, and waking them all for each of
        // thousands of files cost more than some of the files.
        if (take()) cv_.notify_all();
        continue;
      }
      cv_.wait(lock);
    }
  }

  // The files the corpus can still take, under the lock: none of the files read ahead of
  // the oldest one not taken is read in vain while there are fewer of them than this.
  size_t wantedAhead() const { return files_ < kSearchMaxFiles ? size_t(kSearchMaxFiles - files_) : 0; }

  // Reads, converts, cuts and counts one file, without the lock.
  void load(job& j, std::vector<char>& buf, bool keepAll) const {
    auto data = readCapped(*j.folder, j.name, j.size, j.ext == ".pdf" ? kSearchMaxPDF : kSearchMaxFile, buf);
    if (!data) return;
    std::string converted;
    if (!j.plain) {
      auto t = officeText(j.ext, *data);
      if (!t) return;
      converted = std::move(*t);
    }
    const std::string_view all = j.plain ? *data : std::string_view(converted);
    const utf8Kind kind = scanUTF8(all);
    if (!kind.valid) return;
    j.ok = true;
    j.textSize = all.size();
    cutLines(all, kind.ascii, [&](const cut& c) { j.cuts.push_back(c); });
    const std::vector<std::string>* query = want_.query;
    if (query) {
      const size_t terms = query->size();
      j.lengths.resize(j.cuts.size());
      j.tf.resize(j.cuts.size() * terms);
      termCounter counter(*query);
      for (size_t i = 0; i < j.cuts.size(); ++i) {
        j.lengths[i] = counter.count(all.substr(j.cuts[i].at, j.cuts[i].size), j.tf.data() + i * terms);
      }
    }
    // Keeps the passages that can be shown: those with a query term, whatever their place,
    // and all of them while the meaning search may still consider them.
    auto shown = [&](size_t i) {
      if (keepAll || !query) return true;
      const size_t terms = query->size();
      return std::any_of(j.tf.begin() + std::ptrdiff_t(i * terms), j.tf.begin() + std::ptrdiff_t((i + 1) * terms),
                         [](int f) { return f > 0; });
    };
    size_t bytes = 0;
    for (size_t i = 0; i < j.cuts.size(); ++i) bytes += shown(i) ? j.cuts[i].size : 0;
    if (bytes > 0) j.kept = std::make_unique_for_overwrite<char[]>(bytes);
    size_t at = 0;
    for (size_t i = 0; i < j.cuts.size(); ++i) {
      cut& c = j.cuts[i];
      if (!shown(i)) {
        c.at = kNotKept;
        continue;
      }
      std::memcpy(j.kept.get() + at, all.data() + c.at, c.size);
      c.at = at;
      at += c.size;
    }
  }

  // Takes the finished files at the head of the walk into the corpus, under the lock;
  // whether it took any.
  bool take() {
    const size_t before = taken_;
    while (taken_ < jobs_.size() && jobs_[taken_].done) {
      job& j = jobs_[taken_++];
      ahead_ -= j.size;
      accept(j);
      j = job{};
      if (files_ >= kSearchMaxFiles) stopped_ = true;
    }
    return taken_ != before;
  }

  void accept(job& j) {
    if (files_ >= kSearchMaxFiles) return;
    if (j.plain && j.size + total_ > kSearchMaxText) return;
    if (!j.ok || int64_t(j.textSize) + total_ > kSearchMaxText) return;
    ++files_;
    total_ += int64_t(j.textSize);
    const auto file = uint32_t(out_.files.size());
    for (const cut& c : j.cuts) {
      const std::string_view t = c.at == kNotKept ? std::string_view() : std::string_view(j.kept.get() + c.at, c.size);
      out_.passages.push_back({file, c.line, c.end, t});
    }
    out_.lengths.insert(out_.lengths.end(), j.lengths.begin(), j.lengths.end());
    out_.tf.insert(out_.tf.end(), j.tf.begin(), j.tf.end());
    out_.files.push_back(std::move(j.rel));
    if (j.kept) out_.store.push_back(std::move(j.kept));
  }

  const base::fs::Root& root_;
  const wanted want_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> jobs_;
  std::vector<job> found_;  // by the walk, not yet handed over; the walk's own
  size_t next_ = 0;   // the first job no thread has taken
  size_t taken_ = 0;  // the first job not yet in the corpus
  int64_t ahead_ = 0;
  bool walked_ = false;
  std::atomic<bool> stopped_ = false;  // the file limit is reached, or a reader threw
  std::exception_ptr failure_;
  int files_ = 0;
  int64_t total_ = 0;  // bytes of text taken
  corpus out_;
};

ExecResult refuse(std::string text) { return {.Output = std::move(text), .ExitCode = -1}; }

}  // namespace

std::string searchDir(std::string_view dir) {
  std::string d(base::TrimSpace(dir));
  for (char& c : d) c = c == '\\' ? '/' : c;
  std::vector<std::string_view> kept;
  for (std::string_view el : base::Split(d, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(el);
  }
  std::string out;
  for (auto el : kept) {
    if (!out.empty()) out += '/';
    out += el;
  }
  return out.empty() ? "." : out;
}

searched searchPassages(const base::fs::Root& root, const std::string& dir) {
  corpus c = reader(root, {.query = nullptr, .firstKept = SIZE_MAX}).read(dir);
  searched out;
  out.files = int(c.files.size());
  out.passages.reserve(c.passages.size());
  for (const auto& p : c.passages) {
    out.passages.push_back({.file = c.files[p.file], .line = p.line, .end = p.end, .text = std::string(p.text)});
  }
  return out;
}

std::vector<Passage> cutPassages(const std::string& file, std::string_view text) {
  std::vector<Passage> out;
  cutLines(text, scanUTF8(text).ascii, [&](const cut& c) {
    out.push_back({.file = file, .line = c.line, .end = c.end, .text = std::string(text.substr(c.at, c.size))});
  });
  return out;
}

ExecResult searchDocuments(const base::Context& ctx, const std::string& workspace, const ToolCall& call,
                           Embedder* embed, embedCache& cache) {
  searchArgs args;
  if (!base::json::Decode(call.function.arguments, args) || base::TrimSpace(args.query).empty()) {
    return refuse("the arguments must be JSON with query");
  }
  const std::vector<std::string> terms = memoryTerms(args.query);
  if (terms.empty()) return refuse("the query has no words to look for");
  const std::string dir = searchDir(args.dir);
  auto root = base::fs::Root::Open(workspace);
  if (!root) return refuse("the workspace cannot be read");

  const corpus found = reader(*root, {.query = &terms, .firstKept = embed ? kMeaningMaxPassages : 0}).read(dir);
  if (found.files.empty()) return {.Output = "no text files to search there (" + dir + ")"};
  std::vector<size_t> meaning;
  if (embed) {
    std::vector<std::string_view> texts;
    texts.reserve(std::min(kMeaningMaxPassages, found.passages.size()));
    for (size_t i = 0; i < found.passages.size() && i < kMeaningMaxPassages; ++i) {
      texts.push_back(found.passages[i].text);
    }
    meaning = meaningOrder(ctx, embed, cache, base::TrimSpace(args.query), texts);
  }
  std::vector<size_t> words;
  for (const Ranked& r : rankCounted(found.lengths, found.tf, terms.size(), found.passages.size())) {
    words.push_back(r.index);
  }

  std::vector<size_t> shown;
  std::string label;
  if (!meaning.empty()) {
    shown = fuseRanks(words, meaning, kSearchShown);
    label = "by words and meaning";
  } else {
    if (words.size() > kSearchShown) words.resize(kSearchShown);
    shown = std::move(words);
    label = embed ? "by words only (the meaning search is not working now)" : "by words";
  }
  if (shown.empty()) return {.Output = fmt::format("nothing matches in {} files; try other words", found.files.size())};
  std::string out = fmt::format("{} passages from {} files searched {}:\n", shown.size(), found.files.size(), label);
  for (size_t i : shown) {
    const auto& p = found.passages[i];
    out += fmt::format("\n--- {}, lines {}-{}\n{}\n", found.files[p.file], p.line, p.end, cutChars(p.text, kShownChars));
  }
  return {.Output = std::move(out)};
}

}  // namespace agent
