// Post-quantum key exchange for OpenSSL's TLS: the hybrid group X25519MLKEM768 (0x11EC).
//
// OpenSSL 3.0 has no hybrid group of its own, so this adds one through its provider
// interface: a provider compiled into the program (no module file to install) whose key
// management and KEM serve x25519mlkem768.h, and which announces the group to TLS with its
// code point. After EnablePostQuantumTLS() every TLS context created in the process knows
// the group by name, and a context enables it like any other group:
//
//   if (auto r = base::crypto::EnablePostQuantumTLS(); !r) return r.error();
//   SSL_CTX* ctx = SSL_CTX_new(TLS_method());
//   SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
//   SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768:X25519");
//
// The provider goes into OpenSSL's default library context, because that is the one that
// every user of OpenSSL in the process shares (our own TLS contexts and libcurl's alike);
// the built-in default provider stays loaded beside it. OpenSSL reads the list of groups
// when a TLS context is created, so call this before creating any: contexts created earlier
// do not know the group. The group is TLS 1.3 only; a TLS 1.2 handshake never offers it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

// The group's name in OpenSSL group lists, and its TLS code point.
inline constexpr std::string_view kTLSGroupX25519MLKEM768 = "X25519MLKEM768";
inline constexpr uint16_t kTLSGroupX25519MLKEM768ID = 0x11EC;

// Adds the provider once; later and concurrent calls return the first call's result. When
// the OpenSSL in use already has the group (OpenSSL 3.5 and later), that one is kept and
// nothing is added.
Result<void> EnablePostQuantumTLS();

}  // namespace base::crypto
