// The release keys that sign what the client installs (update manifests, the client
// registry), held as one text of standard Base64 keys separated by commas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client {

// The 32-byte Ed25519 keys of the text; blanks around a key and empty pieces are skipped.
// One piece that is not a 32-byte key makes the whole list empty, so a damaged setting
// never leaves a half-trusted set.
std::vector<std::string> ParsePubKeys(std::string_view text);

}  // namespace client
