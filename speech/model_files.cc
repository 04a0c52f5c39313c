/*
 * Checks paths through the error_code forms of std::filesystem, so a failed check becomes a result
 * or a message rather than an exception. FirstMissing hands its finding back in the form
 * ExitMissing prints, while CheckModelFolder ends the process itself.
 */
#include "speech/model_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace speech {

std::optional<MissingPath> FirstMissing(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(p, ec);
    // Tested before ec, because status() can set ec for an absent path too; the other order would
    // report plain absence as a failed check.
    if (st.type() == std::filesystem::file_type::not_found) return MissingPath{p, ""};
    // Access refused on a parent folder, say: the model may well be there, but serving
    // without knowing would only fail later and less clearly.
    if (ec) return MissingPath{p, ec.message()};
  }
  return std::nullopt;
}

void CheckModelFolder(const char* program, const std::string& dir) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(dir, ec);
  const char* why = nullptr;
  if (st.type() == std::filesystem::file_type::not_found) {
    why = "does not exist";
  } else if (ec) {
    std::fprintf(stderr, "%s: cannot check the model folder %s: %s\n", program, dir.c_str(), ec.message().c_str());
    std::exit(1);
  } else if (st.type() != std::filesystem::file_type::directory) {
    // If listing the folder fails, ec is set and why stays null, so the function returns without
    // calling it empty.
    why = "is not a folder";
  } else if (std::filesystem::is_empty(dir, ec) && !ec) {
    why = "is empty";
  }
  if (why == nullptr) return;
  std::fprintf(stderr, "%s: the model folder %s %s\n", program, dir.c_str(), why);
  std::exit(1);
}

// An absolute name replaces dir: "/m" with "x" gives "/m/x", but with "/x" gives "/x".
std::string JoinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

void ExitMissing(const char* program, const MissingPath& missing) {
  if (missing.why.empty()) {
    std::fprintf(stderr, "%s: missing %s\n", program, missing.path.c_str());
  } else {
    std::fprintf(stderr, "%s: cannot check %s: %s\n", program, missing.path.c_str(), missing.why.c_str());
  }
  std::exit(1);
}

}  // namespace speech
