// PEM, the text armour that certificates and keys travel in.
//
// A PEM text is a sequence of blocks "-----BEGIN TYPE-----", base64 lines,
// "-----END TYPE-----"; several blocks are simply concatenated. Text between blocks is
// ignored. Decoding walks the blocks one at a time:
//
//   std::string_view rest = text;
//   while (auto block = base::crypto::PEMDecode(rest)) { ... block->type, block->bytes ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::crypto {

struct PEMBlock {
  std::string type;   // "CERTIFICATE", "PRIVATE KEY", ...
  std::string bytes;  // the decoded contents (DER for certificates)
};

// One block, base64 in lines of 64 characters, ending in a line feed.
std::string PEMEncode(std::string_view type, std::string_view bytes);

// The next well-formed block of `text`; `text` is advanced past it. A malformed block
// (bad base64, no matching END line) is skipped. No further block: nothing, and `text`
// is left as it was.
std::optional<PEMBlock> PEMDecode(std::string_view& text);

}  // namespace base::crypto
