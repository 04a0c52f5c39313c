// X25519MLKEM768, the hybrid key exchange of TLS 1.3 (group 0x11EC): ML-KEM-768 and X25519
// side by side, each part sent and combined in that order, ML-KEM first.
//
// The client sends its ML-KEM-768 encapsulation key followed by an X25519 public key; the
// server answers with an ML-KEM-768 ciphertext for that key followed by its own X25519
// public key; both sides then hold the ML-KEM secret followed by the X25519 secret (64
// bytes), which TLS feeds to its key schedule as it would a Diffie-Hellman secret. These
// functions are the byte-level operations; the OpenSSL provider of post_quantum_tls.h
// serves them to TLS.
//
//   X25519MLKEM768Keys client = X25519MLKEM768GenerateKey();           // sends client.share
//   auto server = X25519MLKEM768Encapsulate(client.share);            // sends server->ciphertext
//   auto secret = X25519MLKEM768Decapsulate(client, server->ciphertext);  // == server->sharedSecret
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto/mlkem768.h"
#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kX25519MLKEM768ClientShareSize = 1216;  // 1184 + 32
inline constexpr size_t kX25519MLKEM768ServerShareSize = 1120;  // 1088 + 32
inline constexpr size_t kX25519MLKEM768SharedSecretSize = 64;   // 32 + 32

// One client's ephemeral key pair. The destructor wipes the secret parts.
struct X25519MLKEM768Keys {
  std::string share;                  // public: encapsulation key || X25519 public key
  std::string mlkemDecapsulationKey;  // secret, 2400 bytes
  std::string x25519Private;          // secret, 32 bytes

  X25519MLKEM768Keys() = default;
  X25519MLKEM768Keys(const X25519MLKEM768Keys&) = default;
  X25519MLKEM768Keys& operator=(const X25519MLKEM768Keys&) = default;
  X25519MLKEM768Keys(X25519MLKEM768Keys&&) = default;
  X25519MLKEM768Keys& operator=(X25519MLKEM768Keys&&) = default;
  ~X25519MLKEM768Keys();
};

X25519MLKEM768Keys X25519MLKEM768GenerateKey();

// The server's side: `ciphertext` is the server's share, `sharedSecret` the 64-byte secret.
// Fails on a client share of the wrong length, an encapsulation key that fails the ML-KEM
// input check, or an X25519 key that gives the all-zero secret; TLS then ends the
// handshake.
Result<KEMEncapsulation> X25519MLKEM768Encapsulate(std::string_view clientShare);

// The client's side. Fails on a server share of the wrong length and on an all-zero X25519
// secret. A forged ML-KEM ciphertext is not detected here: it yields an unrelated secret,
// and the handshake then fails at the Finished messages.
Result<std::string> X25519MLKEM768Decapsulate(const X25519MLKEM768Keys& keys, std::string_view serverShare);

}  // namespace base::crypto
