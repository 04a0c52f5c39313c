// The lists the controller signs with its CA key so that a reader trusts them whoever
// delivered them: the front list (addresses that pass node connections through to the
// controller), the relay list (relays that registered recently) and the site list (the
// gateway's sites that registered recently). All travel in one envelope whose signature
// covers the body bytes exactly as sent.
//
//   SignedRelayList env{.Body = base::json::Canonical(list.ToJSON()), ...};
//   writeEncodedJSON(w, encodeJSONResp(env.ToJSON()));
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "garnock/records/state_records_access.h"
#include "garnock/records/state_records_reach.h"
#include "relay/selector.h"

namespace base::json {
class Reader;
}

namespace garnock {

nlohmann::ordered_json FrontToJSON(const Front& f);
void FrontReadJSON(Front& f, const base::json::Reader& r);

struct FrontList {
  base::Time Issued{};          // "issued"
  base::Time Expires{};         // "expires": Issued + 24 h
  std::vector<Front> Fronts{};  // "fronts", in the order the operator gave them
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct RelayList {
  base::Time Issued{};                     // "issued"
  base::Time Expires{};                    // "expires": Issued + 10 min
  std::vector<relay::RelayInfo> Relays{};  // "relays", by ID in byte order
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct SiteList {
  base::Time Issued{};        // "issued"
  base::Time Expires{};       // "expires": Issued + 10 min
  std::vector<Site> Sites{};  // "sites", by name in byte order; [] when none
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The envelope of every list.
struct SignedRelayList {
  std::string Body{};       // "body": the exact JSON text of the list
  std::string Signature{};  // "signature": Ed25519 over Body with the CA key
  std::string Chain{};      // "chain", left out when empty: the signing intermediate's PEM
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace garnock
