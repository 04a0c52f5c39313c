// Key files and identity IDs.
//
// Every role of `garnock` keeps its Ed25519 identity in a key file of exactly 64 raw bytes
// (the seed, then the public key), readable by its owner only: "node.key",
// "operator.key", "verifier.key", "controller.key". The identity ID of a public key is
// the lower-case hex of the first 16 bytes of its SHA-256 digest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pki {

// The identity ID of a 32-byte public key: 32 lower-case hexadecimal characters.
std::string NodeID(std::string_view publicKey);

// Reads the 64-byte private key at `path`, or creates the file with a new key when it
// does not exist. Any other read failure, or content of another length, is an error and
// the file is left alone. The folder must exist. When two processes create the same file
// at once, one key wins and both return it.
base::Result<std::string> loadOrCreateKey(const std::string& path);

}  // namespace pki
