#include "client/settings/store.h"

#include "base/fs.h"
#include "base/strings.h"
#include "client/settings/write_file.h"

namespace client {
namespace {

constexpr const char* kConfigFile = "config.json";
constexpr const char* kKeyFile = "api.key";

}  // namespace

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

base::Result<void> Store::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  change(cfg_);
  return writeFileAtomic(base::fs::Join(dir_, kConfigFile), EncodeConfig(cfg_), 0600);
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
    if (!r && !r.error().is(base::fs::ErrNotExist)) return r.error();
    return base::Ok();
  }
  return writeFileAtomic(path, std::string(key) + "\n", 0600);
}

base::Result<std::unique_ptr<Store>> OpenStore(const std::string& dir, std::string_view defaultGateway) {
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(dir, 0700));
  Config cfg;
  auto bytes = base::fs::ReadFile(base::fs::Join(dir, kConfigFile));
  if (bytes) {
    auto decoded = DecodeConfig(*bytes);
    if (!decoded) return decoded.error();
    cfg = std::move(*decoded);
  } else if (!bytes.error().is(base::fs::ErrNotExist)) {
    return bytes.error();
  }
  if (cfg.Gateway.empty()) cfg.Gateway = std::string(defaultGateway);
  while (!cfg.Gateway.empty() && cfg.Gateway.back() == '/') cfg.Gateway.pop_back();
  return std::make_unique<Store>(dir, std::move(cfg));
}

}  // namespace client
