/*
 * Turns what was given for a secret into the secret itself: a file's contents, an environment
 * variable or the text as it stands. SecretVar ties that step to a flag, so it runs during
 * parsing, while readShares reads a whole list of files. Variable names asked for gather in one
 * process-wide set behind a mutex.
 */
#include "pki/secret.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/crypto/hash.h"
#include "base/fs.h"
#include "base/strings.h"

namespace pki {
namespace {

std::mutex secretEnvMu;
// Never freed, so the set stays usable while other static objects are destroyed. Callers hold
// `secretEnvMu`.
std::set<std::string>& secretEnv() {
  static std::set<std::string>* names = new std::set<std::string>();
  return *names;
}

}  // namespace

std::vector<std::string> SecretEnvironmentNames() {
  std::lock_guard lock(secretEnvMu);
  return {secretEnv().begin(), secretEnv().end()};
}

base::Result<std::string> ResolveSecret(std::string_view value) {
  if (value.starts_with("@")) {
    auto data = base::fs::ReadFile(std::string(value.substr(1)));
    if (!data) return data.error();
    return std::string(base::TrimSpace(*data));
  }
  if (value.starts_with("env:")) {
    std::string name(value.substr(4));
    {
      std::lock_guard lock(secretEnvMu);
      // Recorded before the lookup, so a name that proves to be unset is listed too.
      secretEnv().insert(name);
    }
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return base::Errorf("environment variable {} is not set", name);
    return std::string(base::TrimSpace(v));
  }
  return std::string(value);
}

void SecretVar(base::flag::FlagSet& fs, std::string* out, std::string_view name, std::string_view usage) {
  out->clear();
  std::string help(usage);
  help += " (a literal, @file, or env:NAME; prefer the last two)";
  // The callback keeps the pointer, so `*out` must outlive the parse; a failed resolve leaves it
  // unchanged.
  fs.Func(name, help, [out](std::string_view value) -> base::Result<void> {
    auto secret = ResolveSecret(value);
    if (!secret) return secret.error();
    *out = std::move(*secret);
    return base::Ok();
  });
}

base::Result<std::vector<std::string>> readShares(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view item : base::Split(list, ",")) {
    std::string_view path = base::TrimSpace(item);
    if (path.empty()) continue;
    auto data = base::fs::ReadFile(std::string(path));
    if (!data) return data.error();
    out.emplace_back(base::TrimSpace(*data));
    // The read buffer is overwritten once its trimmed copy is in `out`.
    base::crypto::Wipe(*data);
  }
  if (out.empty()) return base::Error("no key shares given");
  return out;
}

}  // namespace pki
