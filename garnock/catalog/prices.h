// Automatic prices for the models that owners serve from their own nodes; the price list
// in force is the controller's pricesLocked.
#pragma once

#include <cstdint>

#include "garnock/records/state_records_ledger.h"

namespace garnock {

// The token prices of a model file of `size` bytes: `base` scaled by size / 20 GiB, held
// to 0.1–4 times, each rounded to millionths; no image, video or audio price.
ModelPrice autoPrice(int64_t size, const ModelPrice& base);

}  // namespace garnock
