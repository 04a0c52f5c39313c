// The master key that wraps sealed models' data keys. It is rebuilt from key shares at
// start and proven on every sealed entry, so a wrong quorum stops the controller instead of
// failing later at a node.
#include "artifact/data_key.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "pki/shamir.h"

namespace garnock {

// A quorum too small still combines, into a wrong key: unwrapping every sealed entry's
// data key is what tells, so a catalog without sealed entries accepts any two shares.
base::Result<void> Controller::SetKEK(const std::vector<std::string>& shares) {
  auto key = pki::Combine(shares);
  if (!key) return key.error();
  std::vector<std::pair<std::string, std::string>> sealed;  // name, wrapped data key
  {
    std::lock_guard lock(mu);
    for (const CatalogModel& m : Catalog) {
      if (m.Encrypted) sealed.emplace_back(m.Name, m.WrappedDEK);
    }
  }
  for (const auto& [name, wrapped] : sealed) {
    auto dek = artifact::UnwrapDEK(*key, wrapped, name);
    if (!dek) {
      artifact::Wipe(*key);
      return base::Wrapf(dek.error(), "the {} key shares given do not rebuild the master key (model {}): {}",
                         shares.size(), name, dek.error().message());
    }
    artifact::Wipe(*dek);
  }
  {
    std::lock_guard lock(mu);
    artifact::Wipe(kek);
    kek = std::move(*key);
  }
  base::log::Info("master key rebuilt from shares", {{"shares", static_cast<int64_t>(shares.size())},
                                                     {"encrypted_models", static_cast<int64_t>(sealed.size())}});
  return {};
}

}  // namespace garnock
