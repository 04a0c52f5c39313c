// `garnock id`: prints the identity ID of a key file, creating the key when missing.
#include <cstdio>

#include "base/crypto/ed25519.h"
#include "base/flag.h"
#include "base/log.h"
#include "garnock/cmd/subcommands.h"
#include "pki/keyfile.h"

namespace garnock {

int cmdID(const Args& args) {
  base::flag::FlagSet fs("id", base::flag::ErrorPolicy::kExitOnError);
  auto& keyPath = fs.String("key", "node.key", "private key file (created if missing)");
  (void)fs.Parse(args);

  auto key = pki::loadOrCreateKey(keyPath);
  if (!key) {
    base::log::Error("id", {{"err", key.error()}});
    return 1;
  }
  std::printf("%s\n", pki::NodeID(base::crypto::Ed25519PublicOf(*key)).c_str());
  return 0;
}

}  // namespace garnock
