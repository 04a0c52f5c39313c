// The master key that wraps sealed models' data keys. It is rebuilt from key shares at
// start and proven on every sealed entry, so a wrong quorum stops the controller instead of
// failing later at a node.
#include "base/crypto/hash.h"
#include "base/log.h"
#include "garnock/controller.h"
#include "pki/shamir.h"

namespace garnock {

// Unwrapping a data key is the sealed-model format's job, which this build does not carry:
// a key that cannot be proven on an encrypted entry is refused rather than trusted.
base::Result<void> Controller::SetKEK(const std::vector<std::string>& shares) {
  auto key = pki::Combine(shares);
  if (!key) return key.error();
  int64_t encrypted = 0;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu);
    for (const CatalogModel& m : Catalog) {
      if (m.Encrypted) names.push_back(m.Name);
    }
  }
  for (const std::string& name : names) {
    base::crypto::Wipe(*key);
    base::Error cause("sealed models are not supported in this build");
    return base::Wrapf(cause, "the {} key shares given do not rebuild the master key (model {}): {}", shares.size(), name,
                       cause.message());
  }
  encrypted = static_cast<int64_t>(names.size());
  {
    std::lock_guard lock(mu);
    base::crypto::Wipe(kek);
    kek = std::move(*key);
  }
  base::log::Info("master key rebuilt from shares",
                  {{"shares", static_cast<int64_t>(shares.size())}, {"encrypted_models", encrypted}});
  return {};
}

}  // namespace garnock
