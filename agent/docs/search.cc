#include "agent/docs/search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

#include "agent/docs/office.h"
#include "agent/tools/memory.h"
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

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = base::ValidUTF8Length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Reads the whole file, or nothing when it is longer than `cap` by now.
std::optional<std::string> readCapped(const base::fs::Root& root, const std::string& rel, int64_t size, int64_t cap) {
  auto f = root.OpenFile(rel, O_RDONLY | O_NOFOLLOW);
  if (!f) return std::nullopt;
  std::string data;
  // One byte more than allowed tells a file that grew past the limit since it was listed.
  data.resize(size_t(std::min(size, cap)) + 1);
  size_t have = 0;
  for (;;) {
    auto n = f->ReadFull(data.data() + have, data.size() - have);
    if (!n) return std::nullopt;
    have += *n;
    if (have < data.size()) break;
    if (int64_t(have) > cap) return std::nullopt;
    data.resize(std::min<size_t>(data.size() * 2, size_t(cap) + 1));
  }
  data.resize(have);
  return data;
}

struct walker {
  const base::fs::Root& root;
  searched out;
  int64_t total = 0;  // bytes of text read

  void entry(const std::string& rel, std::string_view name, bool start) {
    auto st = root.Lstat(rel);
    if (!st) return;
    if (S_ISDIR(st->st_mode)) {
      if (!start && (name.starts_with(".") || name == "node_modules")) return;
      auto names = root.List(rel);
      if (!names) return;
      for (const auto& n : *names) entry(rel == "." ? n : rel + "/" + n, n, false);
      return;
    }
    file(rel, name, *st);
  }

  void file(const std::string& rel, std::string_view name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    const std::string ext = extOf(name);
    const bool plain = kPlainText.contains(ext);
    if (!plain && !kConverted.contains(ext)) return;
    if (out.files >= kSearchMaxFiles) return;
    const int64_t cap = ext == ".pdf" ? kSearchMaxPDF : kSearchMaxFile;
    if (st.st_size > cap) return;
    if (plain && st.st_size + total > kSearchMaxText) return;
    auto data = readCapped(root, rel, st.st_size, cap);
    if (!data) return;
    std::string text;
    if (plain) {
      text = std::move(*data);
    } else {
      auto t = officeText(ext, *data);
      if (!t) return;
      text = std::move(*t);
    }
    if (!validUTF8(text) || int64_t(text.size()) + total > kSearchMaxText) return;
    ++out.files;
    total += int64_t(text.size());
    auto ps = cutPassages(rel, text);
    out.passages.insert(out.passages.end(), std::make_move_iterator(ps.begin()), std::make_move_iterator(ps.end()));
  }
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
  walker w{root, {}, 0};
  size_t slash = dir.rfind('/');
  w.entry(dir, slash == std::string::npos ? dir : dir.substr(slash + 1), true);
  return std::move(w.out);
}

std::vector<Passage> cutPassages(const std::string& file, std::string_view text) {
  std::vector<Passage> out;
  // A passage is the run of whole lines from `from`, taken from the text as it lies.
  size_t from = 0, size = 0;
  int first = 1, n = 0;
  auto close = [&](size_t to, int end) {
    std::string_view t = base::TrimSpace(text.substr(from, to - from));
    if (!t.empty()) out.push_back({.file = file, .line = first, .end = end, .text = std::string(t)});
  };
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

  searched found = searchPassages(*root, dir);
  if (found.files == 0) return {.Output = "no text files to search there (" + dir + ")"};
  std::vector<Passage> meaning = byMeaning(ctx, embed, cache, base::TrimSpace(args.query), found.passages);
  const size_t all = found.passages.size();
  std::vector<Passage> words = rankPassages(std::move(found.passages), terms, all);

  std::vector<Passage> shown;
  std::string label;
  if (!meaning.empty()) {
    shown = fuse(words, meaning, kSearchShown);
    label = "by words and meaning";
  } else {
    if (words.size() > kSearchShown) words.resize(kSearchShown);
    shown = std::move(words);
    label = embed ? "by words only (the meaning search is not working now)" : "by words";
  }
  if (shown.empty()) return {.Output = fmt::format("nothing matches in {} files; try other words", found.files)};
  std::string out = fmt::format("{} passages from {} files searched {}:\n", shown.size(), found.files, label);
  for (const auto& p : shown) {
    out += fmt::format("\n--- {}, lines {}-{}\n{}\n", p.file, p.line, p.end, cutChars(p.text, kShownChars));
  }
  return {.Output = std::move(out)};
}

}  // namespace agent
