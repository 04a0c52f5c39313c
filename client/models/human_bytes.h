// A byte count as the model commands and the bundle downloads show it: "12.3 GB" from 2^30
// bytes, "512 MB" from 2^20, "40 KB" below.
#pragma once

#include <cstdint>
#include <string>

namespace client {

std::string humanBytes(int64_t n);

}  // namespace client
