// The deployment values of the desktop program's test build, which tests copy into the
// program folders they make: the update key, the feed hosts and one more trusted
// authority come from TEMBRA_TEST_UPDATE_PUBKEY, TEMBRA_TEST_UPDATE_SITES (comma
// separated) and TEMBRA_TEST_ROOTS (a PEM file), so that a test can serve signed updates
// from a stand-in of its own. This build is never installed.
#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "desktop/app/config.h"

namespace desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::string_view UpdatePublicKey() {
  static const std::string key = env("TEMBRA_TEST_UPDATE_PUBKEY");
  return key;
}

std::vector<std::string> UpdateSites() {
  std::vector<std::string> out;
  // Split's views point into the list, which must outlive the loop.
  const std::string sites = env("TEMBRA_TEST_UPDATE_SITES");
  for (std::string_view s : base::Split(sites, ","))
    if (!base::TrimSpace(s).empty()) out.emplace_back(base::TrimSpace(s));
  return out;
}

std::string UpdateExtraRoots() {
  const std::string path = env("TEMBRA_TEST_ROOTS");
  return path.empty() ? "" : base::fs::ReadFile(path).value_or("");
}

}  // namespace desktop
