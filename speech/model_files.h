// The existence tests that both servers run on their model folder before they open the
// speech library, so that a missing file is named by its full path instead of surfacing
// as the library's own, vaguer complaint.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace speech {

struct MissingPath {
  std::string path;
  std::string why;  // empty when the path does not exist; otherwise why it cannot be checked
};

// The first of `paths` that does not exist (a file or a folder both count), in order.
std::optional<MissingPath> FirstMissing(const std::vector<std::string>& paths);

// Ends the program with code 1 and "<program>: the model folder <dir> does not exist" (or
// "is not a folder", "is empty") when the folder cannot hold a model at all, so that such
// a folder is named as what is wrong rather than as its first missing file.
void CheckModelFolder(const char* program, const std::string& dir);

// `dir` joined with `name` by the platform's rules.
std::string JoinPath(const std::string& dir, const std::string& name);

// Writes "<program>: missing <path>" (or "<program>: cannot check <path>: <why>") and
// exits with code 1.
[[noreturn]] void ExitMissing(const char* program, const MissingPath& missing);

}  // namespace speech
