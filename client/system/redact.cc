/*
 * Strips private text from a string, and reads the end of a file as text that can be passed to it.
 * redact works on its own copy in a fixed order: folders first, then the secret patterns, then
 * IPv4 and IPv6 addresses. The patterns are built on first use and only read afterwards. fileTail
 * cuts its lines out of what tailBytes returns, so the byte limit applies before the line limit.
 */
#include "client/system/redact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <re2/re2.h>

#include "base/strings.h"
#include "client/settings/datadir.h"

namespace client {
namespace {

constexpr std::string_view kHidden = "[已隐去]";

struct Patterns {
  // In the order they are applied: keys and codes before the generic secrets, so each
  // value is hidden whole.
  std::vector<std::unique_ptr<RE2>> secrets;
  RE2 ipv4{R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"};
  // Needs at least three colons, so a time such as 12:30:45 is left alone.
  RE2 ipv6{R"((?i)\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b)"};

  Patterns() {
    for (const char* p : {R"(sk-tam-[A-Za-z0-9_\-]+)", R"(\brc-[A-Za-z0-9_\-]{6,})", R"(\binv-[0-9A-Za-z]{8,})",
                          R"((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._~+/=\-]+)",
                          R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)",
                          R"((?i)\b(?:token|secret|password|passwd|key)=[^\s&"']+)"}) {
      secrets.push_back(std::make_unique<RE2>(p));
    }
  }
};

// Compiled once, shared read-only by every report.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t at = 0;
  // The search goes on after the match in the source text, so the replacement itself is never
  // searched again.
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at).append(to);
  }
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

// Replaces each match of `re` for which `hide` says so.
template <typename Hide>
std::string replaceMatches(const std::string& text, const RE2& re, Hide hide) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece match;
  size_t done = 0;
  size_t from = 0;
  while (from <= text.size() && re.Match(input, from, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = size_t(match.data() - text.data());
    const size_t end = start + match.size();
    if (hide(std::string_view(match.data(), match.size()))) {
      out.append(text, done, start - done).append(kHidden);
      done = end;
    }
    // An empty match must still advance by one, or the loop would never end.
    from = end > start ? end : end + 1;
  }
  out.append(text, done);
  return out;
}

}  // namespace

std::string redact(std::string_view in, const std::vector<std::string>& folders) {
  std::string text(in);
  // List order matters: with "/home/u" ahead of "/home/u/cfg", the second already reads "~/cfg"
  // when its turn comes.
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    replaceAll(text, folder, "~");
    std::string slashed = folder;
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    replaceAll(text, slashed, "~");
  }
  const Patterns& p = patterns();
  for (const auto& re : p.secrets) RE2::GlobalReplace(&text, *re, std::string(kHidden));
  text = replaceMatches(text, p.ipv4, [](std::string_view ip) { return !ip.starts_with("127.") && ip != "0.0.0.0"; });
  return replaceMatches(text, p.ipv6, [](std::string_view) { return true; });
}

std::vector<std::string> ownFolders() {
  std::vector<std::string> out;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') out.emplace_back(home);
  if (auto config = userConfigDir(); config && !config->empty()) out.push_back(*config);
  return out;
}

std::string tailBytes(const std::string& path, int64_t byteLimit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return "";
  }
  const int64_t start = st.st_size > byteLimit ? st.st_size - byteLimit : 0;
  std::string out(size_t(st.st_size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked, so each round continues at `start + got`.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(start + int64_t(got)));
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  if (start > 0) {
    // The first line was cut in the middle.
    size_t nl = out.find('\n');
    out = nl == std::string::npos ? "" : out.substr(nl + 1);
  }
  return out;
}

std::string fileTail(const std::string& path, int64_t byteLimit, int lineLimit) {
  std::string text = tailBytes(path, byteLimit);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty() || lineLimit <= 0) return "";
  size_t at = text.size();
  // Each round steps back over one line break. For "a\nb\nc" and a limit of 2, `at` goes 5, 3, 1,
  // and the result starts at 2: "b\nc".
  for (int lines = 0; lines < lineLimit; ++lines) {
    size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at + 1);
}

}  // namespace client
