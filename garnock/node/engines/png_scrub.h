// Cleaning a PNG picture of everything but its pixels before it leaves the node. Engines
// write the prompt, their settings and times into text and time chunks; only the chunks
// that make up the image (IHDR, PLTE, IDAT, IEND) and its transparency (tRNS) are kept,
// each copied whole with its own CRC, in their order, and nothing after IEND:
//
//   auto clean = scrubPNG(engineBytes);   // error: "not a PNG", "PNG has no IEND", ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace garnock {

base::Result<std::string> scrubPNG(std::string_view png);

}  // namespace garnock
