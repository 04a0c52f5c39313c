// The identity file: what a component needs to keep serving across a restart while the
// controller cannot be reached.
//
// After enrolment the identity is saved (role, ID, certificate with chain, the last
// contact with the controller, the revoked IDs) and kept current: a new certificate or
// revoked list is written at once, a contact at most once every 5 minutes. At start
// EnrollOrResume enrols; only when the controller cannot be reached at all (not when it
// refuses) does it resume the saved identity, for the same role and key, once in contact
// with the controller before, and with a certificate expired at most 14 days ago.
//
//   auto id = pki::EnrollOrResume(ctx, url, caPEM, "node", key, token, dataDir + "/identity.json");
//
// The file is written owner-only and replaced whole by a rename.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "pki/identity.h"

namespace pki {

// The identity file's record.
struct savedIdentity {
  std::string role;
  std::string id;
  std::string certPEM;           // "cert_pem": plain text
  base::Time contact;            // the zero time when there was none
  std::vector<std::string> revoked;  // left out when empty

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// Attached to an identity by Persist; `mu` serialises every field and every write.
struct persister {
  std::mutex mu;
  std::string path;
  std::string certPEM;
  std::vector<std::string> revoked;
  base::Time lastWrite;  // zero before the first write
};

// A saved identity for this key and role whose certificate expired at most 14 days ago;
// it is persisted to `path` again from then on.
base::Result<std::shared_ptr<Identity>> Resume(const std::string& path, std::string_view key, std::string_view role,
                                               std::string_view caPEM, const base::Clock& clock = base::SystemClock());

// Enrols (enrollPEM) and saves the identity to `path`; when the controller cannot be
// reached, resumes the identity saved there.
base::Result<std::shared_ptr<Identity>> EnrollOrResume(const base::Context& ctx, std::string_view url,
                                                       std::string_view caPEM, std::string_view role,
                                                       std::string_view key, std::string_view token,
                                                       const std::string& path,
                                                       const base::Clock& clock = base::SystemClock());

}  // namespace pki
