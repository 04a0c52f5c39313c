/*
 * Turns an e-mailed code into credentials and stores them: joinAccount gets a key from the
 * gateway, and keepAccount writes that key and what came with it to the store. The two helpers at
 * the end supply the device ID and host name that joinAccount sends.
 */
#include "client/platform/install.h"

#include <unistd.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "client/settings/write_file.h"

namespace client {

base::Result<Credentials> joinAccount(const base::Context& ctx, const Platform& platform, std::string_view device,
                                      std::string_view email, std::string_view code, std::string_view name) {
  auto installed = platform.Install(ctx, device, email, code, name);
  if (!installed) {
    auto api = AsAPIError(installed.error());
    // The status alone does not decide: a 409 whose message lacks "install" goes back to the
    // caller unchanged.
    if (api && api->Status == 409 && api->Message.find("install") != std::string::npos) {
      return platform.RotateKey(ctx, email, code, device);
    }
  }
  return installed;
}

base::Result<void> keepAccount(Store& store, std::string_view key, std::string_view recoveryCode,
                               std::string_view account, std::string_view email) {
  // The key goes first, so a failure returns before the settings name an account whose key was not
  // kept.
  if (auto kept = store.SetKey(key); !kept) {
    return base::Wrapf(kept.error(), "could not keep the key: {}", kept.error().message());
  }
  (void)store.Update([&](Config& c) {
    c.Account = std::string(account);
    c.Email = std::string(email);
  });
  if (!recoveryCode.empty()) {
    (void)writeFileAtomic(base::fs::Join(store.Dir(), "recovery-code.txt"), std::string(recoveryCode) + "\n", 0600);
  }
  return base::Ok();
}

std::string newDeviceID() { return base::HexEncode(base::crypto::RandomBytes(16)); }

std::string machineName() {
  char buf[256] = {};
  // The last byte stays zero, so a cut name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(base::TrimSpace(buf));
}

}  // namespace client
