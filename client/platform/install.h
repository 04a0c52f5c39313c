// Signing this computer into an account by e-mail code: the gateway mails a one-time
// code, and the code installs this computer (its device ID and host name) into the
// account, or rotates its key when it was installed before. The page server's routes and
// the command line's e-mail sign-in share these steps.
//
//   auto joined = client::joinAccount(ctx, platform, device, email, code, client::machineName());
//   if (joined) (void)client::keepAccount(store, joined->Key, joined->RecoveryCode, joined->Account, email);
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/platform/platform.h"
#include "client/settings/store.h"

namespace client {

// Installs this computer into the account; a 409 that names the install means it is in
// already, and the same code then rotates its key (no recovery code comes then).
base::Result<Credentials> joinAccount(const base::Context& ctx, const Platform& platform, std::string_view device,
                                      std::string_view email, std::string_view code, std::string_view name);
// Keeps the key, then the account and e-mail settings, then the recovery code when one
// came ("recovery-code.txt", owner only). Only a key that cannot be kept is an error.
base::Result<void> keepAccount(Store& store, std::string_view key, std::string_view recoveryCode,
                               std::string_view account, std::string_view email);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string newDeviceID();
// The host name, trimmed; empty when it cannot be read.
std::string machineName();

}  // namespace client
