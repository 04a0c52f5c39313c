/*
 * Turns heads into canonical JSON and back, computes blob IDs, and checks IDs and names. ParseHead
 * decodes through HeadRecord, which writes straight into the Head being returned. The checks only
 * answer yes or no; BadBlobID and BadHeadName build the matching errors, with the refused text
 * quoted.
 */
#include "agent/store/store.h"

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strconv.h"

namespace agent {
namespace {

struct HeadRecord {
  Head* h;
  void ReadJSON(const base::json::Reader& r) {
    r.get("version", h->Version);
    r.getBytes("data", h->Data);
  }
};

bool isHeadNameChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

}  // namespace

std::string Head::JSON() const {
  nlohmann::ordered_json o;
  o["version"] = Version;
  if (!Data.empty()) o["data"] = base::json::Bytes(Data);
  return base::json::Canonical(o);
}

base::Result<Head> ParseHead(std::string_view text) {
  Head h;
  HeadRecord rec{&h};
  if (auto ok = base::json::Decode(text, rec); !ok) return ok.error();
  return h;
}

std::string BlobID(std::string_view data) { return base::HexEncode(base::crypto::SHA256(data)); }

bool ValidBlobID(std::string_view id) {
  if (id.size() != 64) return false;
  // Upper-case digits are refused, so one digest has exactly one spelling, the one BlobID gives.
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidHeadName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // With no slash and no leading dot allowed, names such as ".." or "a/b" cannot lead out of a
    // folder when used as file names.
    if (!isHeadNameChar(name[i], i == 0)) return false;
  }
  return true;
}

base::Error BadBlobID(std::string_view id) { return base::Errorf("bad blob id {}", base::Quote(id)); }
base::Error BadHeadName(std::string_view name) { return base::Errorf("bad head name {}", base::Quote(name)); }

}  // namespace agent
