// The first step of every signed document the client trusts (release manifests, the
// client registry): the document travels as standard Base64 with a standard-Base64
// Ed25519 signature over exactly the decoded bytes, and nothing is re-encoded before the
// check. Each caller words the faults in its own messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

enum class SignedFault {
  kNone,
  kUnreadable,           // the document is not standard Base64
  kUnreadableSignature,  // the signature is not standard Base64 of 64 bytes
  kNotSigned,            // no key's signature
};

// Decodes the document into `bytes` and checks the signature against each key in order;
// kNone when one key signed it. The signature's form is checked before any key.
SignedFault OpenSigned(const std::vector<std::string>& keys, std::string_view document, std::string_view signature,
                       std::string& bytes);

}  // namespace client
