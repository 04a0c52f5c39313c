/*
 * Keeps the settings record in memory behind a mutex and writes it out whole on each change. The
 * API key and the local token are not held in memory: their methods go to the files on every call.
 * Opening runs in a fixed order: make the folder, narrow its mode, read and decode the settings,
 * settle the gateway, and only then build the store.
 */
#include "client/settings/store.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

constexpr const char* kConfigFile = "config.json";
constexpr const char* kKeyFile = "api.key";
constexpr const char* kTokenFile = "local-api.token";

// The folder holds the key and the local API token; a folder made by hand or by an older
// client may let others list and open it.
void narrowToOwner(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  // The mask keeps the owner's bits as they are and drops the rest, so 0755 becomes 0700. A
  // failure is logged and start-up goes on.
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    base::log::Warn("the data folder stays open to others", {{"dir", dir}, {"err", base::ErrnoText(errno)}});
  }
}

}  // namespace

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

base::Result<void> Store::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  // A change that could not be saved is not taken: otherwise every reader would act on a
  // setting that the next start no longer has.
  Config next = cfg_;
  change(next);
  // Written while the lock is held, so two updates reach the file in the order in which they reach
  // the record. On an error this returns before the record is assigned.
  BASE_RETURN_IF_ERROR(writeFileAtomic(base::fs::Join(dir_, kConfigFile), EncodeConfig(next), 0600));
  cfg_ = std::move(next);
  return base::Ok();
}

std::string Store::Key() const {
  auto bytes = base::fs::ReadFile(base::fs::Join(dir_, kKeyFile));
  if (!bytes) return "";
  return std::string(base::TrimSpace(*bytes));
}

base::Result<void> Store::SetKey(std::string_view key) {
  const std::string path = base::fs::Join(dir_, kKeyFile);
  if (key.empty()) {
    auto r = base::fs::Remove(path);
    // A key file that is already gone is the wanted result, not an error.
    if (!r && !r.error().is(base::fs::ErrNotExist)) return r.error();
    return base::Ok();
  }
  return writeFileAtomic(path, std::string(key) + "\n", 0600);
}

base::Result<std::unique_ptr<Store>> OpenStore(const std::string& dir, std::string_view defaultGateway) {
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0700));
  narrowToOwner(dir);
  Config cfg;
  auto bytes = base::fs::ReadFile(base::fs::Join(dir, kConfigFile));
  if (bytes) {
    auto decoded = DecodeConfig(*bytes);
    if (!decoded) return decoded.error();
    cfg = std::move(*decoded);
  } else if (!bytes.error().is(base::fs::ErrNotExist)) {
    // Only a missing file may start an empty record. Going on after another read error would let
    // the next update write over settings that were never read.
    return bytes.error();
  }
  // The default goes in before the cut below, so its own trailing "/" is removed too.
  if (cfg.Gateway.empty()) cfg.Gateway = std::string(defaultGateway);
  while (!cfg.Gateway.empty() && cfg.Gateway.back() == '/') cfg.Gateway.pop_back();
  return std::make_unique<Store>(dir, std::move(cfg));
}

std::string Store::LocalToken() const {
  auto bytes = base::fs::ReadFile(base::fs::Join(dir_, kTokenFile));
  if (!bytes) return "";
  return std::string(base::TrimSpace(*bytes));
}

std::string Store::LocalTokenPath() const { return base::fs::Join(dir_, kTokenFile); }

base::Result<std::string> Store::NewLocalToken() {
  unsigned char raw[24];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for; the loop goes
  // on behind those already read until all 24 are there.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error("read random bytes: " + std::string(std::strerror(errno)));
    }
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "duvra-local-";
  for (unsigned char b : raw) {
    // High half first: the byte 0x3f adds "3f".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  // The token is handed out only once the file holds it.
  if (auto r = writeFileAtomic(base::fs::Join(dir_, kTokenFile), token + "\n", 0600); !r) return r.error();
  return token;
}

}  // namespace client
