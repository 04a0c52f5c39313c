// Recovery codes: the one secret an account is handed with its first key, which later
// replaces every key of the account. Only the code's hash is kept.
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "garnock/access/apikeys.h"
#include "garnock/controller/controller.h"

namespace garnock {

std::string Controller::newRecoveryLocked(const std::string& tenant) {
  std::string code = "rc-" + base::HexEncode(base::crypto::RandomBytes(16));
  recovery[tenant] = recoveryRecord{.Hash = HashAPIKey(code), .Created = Now()};
  return code;
}

}  // namespace garnock
