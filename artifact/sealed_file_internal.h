// Encrypt with a chosen nonce prefix and chunk size, so that known-answer tests can compare
// the bytes with another implementation. A prefix must never be used twice under one data
// key: everything else calls Encrypt, which draws it at random.
#pragma once

#include <cstdint>
#include <string_view>

#include "artifact/file_stream.h"
#include "base/error.h"

namespace artifact {

base::Result<void> encryptWith(const Writer& out, const Reader& in, std::string_view dek, std::string_view prefix,
                               uint32_t chunkSize);

}  // namespace artifact
