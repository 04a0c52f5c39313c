/*
 * Judges relative slash paths by their text alone and makes nested folders through an open folder
 * handle. The two tests refuse the same elements, but cleanRelPath says what is wrong and turns
 * "." into "", while safeRel also demands valid UTF-8. mkdirAllRoot does not check its path, so
 * callers pass a clean one.
 */
#include "agent/cell/paths.h"

#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace agent {

bool safeRel(std::string_view path) {
  if (path == ".") return true;
  // The length 2 is needed to keep the NUL in the set; without it the literal would end after the
  // backslash.
  if (path.empty() || path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  if (base::ToValidUTF8(path) != path) return false;
  // A leading, trailing or doubled slash shows up as an empty element: "/a" splits into "" and
  // "a".
  for (std::string_view el : base::Split(path, "/")) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

base::Result<std::string> cleanRelPath(std::string_view path) {
  if (path.empty() || path == ".") return std::string();
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return base::Error("invalid path separator");
  }
  if (path.front() == '/') return base::Error("path must be relative");
  std::vector<std::string_view> els = base::Split(path, "/");
  for (std::string_view el : els) {
    if (el.empty() || el == "." || el == "..") return base::Error("invalid path segment");
  }
  // No element is empty, "." or "..", so the path is already its own clean form and cannot
  // climb out; the check stays for the day the rules above loosen.
  std::vector<std::string_view> kept;
  for (std::string_view el : els) {
    if (el == "..") {
      if (kept.empty()) return base::Error("path escapes workspace");
      kept.pop_back();
    } else {
      kept.push_back(el);
    }
  }
  if (kept.empty()) return base::Error("path escapes workspace");
  return std::string(path);
}

base::Result<void> mkdirAllRoot(const base::fs::Root& root, std::string_view path, mode_t mode) {
  // For "a/b" the prefixes are "a", then the whole path once no slash is left.
  for (size_t pos = path.find('/');; pos = path.find('/', pos + 1)) {
    std::string_view prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != ".") {
      if (auto r = root.Mkdir(prefix, mode); !r && !r.error().is(base::fs::ErrExist)) return r;
    }
    if (pos == std::string_view::npos) return base::Ok();
  }
}

base::Result<void> mkdirAllRoot(const base::fs::Root& root, std::string_view path) {
  return mkdirAllRoot(root, path, 0700);
}

}  // namespace agent
