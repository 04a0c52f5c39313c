/*
 * Splits the text at commas and decodes each piece to raw key bytes; blank text and damaged text
 * both give the caller an empty list.
 */
#include "client/update/pubkeys.h"

#include "base/encoding.h"
#include "base/strings.h"

namespace client {

std::vector<std::string> ParsePubKeys(std::string_view text) {
  std::vector<std::string> keys;
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (piece.empty()) continue;
    auto key = base::Base64Decode(piece);
    if (!key || key->size() != 32) return {};
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace client
