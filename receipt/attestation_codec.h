// How a signed receipt is kept in a spool: its JSON form, the same bytes the ledger gets.
#pragma once

#include <string>

#include "base/json.h"
#include "receipt/receipt.h"
#include "receipt/spool/spool.h"

namespace receipt::spool {

template <>
struct Codec<receipt::Attestation> {
  static std::string Encode(const receipt::Attestation& a);
  static bool Decode(const base::json::Reader& r, receipt::Attestation& out);
};

}  // namespace receipt::spool
