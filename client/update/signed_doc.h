// The first step of every signed document the client trusts (release manifests, the
// client registry): the document travels as standard Base64 with a standard-Base64
// Ed25519 signature over exactly the decoded bytes, and nothing is re-encoded before the
// check. Each caller words the faults in its own messages.
//
//   auto bytes = OpenSigned(keys, doc.Release, doc.Signature, {"unreadable", ...});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace client {

// What a caller says for each fault of a signed document.
struct SignedFaults {
  std::string_view unreadable;           // the document is not standard Base64
  std::string_view unreadableSignature;  // the signature is not standard Base64 of 64 bytes
  std::string_view notSigned;            // no key's signature
};

// The decoded document, when one of the keys (tried in order) signed exactly its bytes;
// otherwise the caller's message for the fault. The signature's form is checked before
// any key.
base::Result<std::string> OpenSigned(const std::vector<std::string>& keys, std::string_view document,
                                     std::string_view signature, const SignedFaults& faults);

}  // namespace client
