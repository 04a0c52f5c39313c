// The vendors' root certificates and AMD's revocation list addresses, as the command reads
// them from its flags.
#include <fmt/format.h>

#include "base/crypto/pem.h"
#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/verifier/appraisers.h"

namespace garnock {
namespace {

// Every block of type "CERTIFICATE" that parses as one.
std::vector<base::crypto::Certificate> certificatesOf(std::string_view text) {
  std::vector<base::crypto::Certificate> out;
  // PEMDecode advances text past each block, which is what ends the loop. Other block types and
  // certificates that do not parse are skipped without an error.
  while (auto block = base::crypto::PEMDecode(text)) {
    if (block->type != "CERTIFICATE") continue;
    if (auto c = base::crypto::Certificate::Parse(block->bytes)) out.push_back(*c);
  }
  return out;
}

base::Result<std::vector<base::crypto::Certificate>> readCertificates(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  auto certs = certificatesOf(*text);
  // Because skipped blocks raise no error, a file with only keys or damaged certificates is
  // reported here.
  if (certs.empty()) return base::Error(path + ": no certificate found");
  return certs;
}

}  // namespace

base::Result<base::crypto::CertPool> loadCertPool(const std::string& path) {
  auto certs = readCertificates(path);
  if (!certs) return certs.error();
  base::crypto::CertPool pool;
  for (const auto& c : *certs) pool.Add(c);
  return pool;
}

// The value "default" gives one address per family, such as one ending in /vcek/v1/Milan/crl;
// other values are split at commas.
base::Result<snpCRLSource> snpCRLsFor(const std::string& value, const std::string& rootsPath) {
  snpCRLSource src;
  if (value == "default") {
    for (const char* family : {"Milan", "Genoa", "Turin"}) {
      src.URLs.push_back(fmt::format("{}/vcek/v1/{}/crl", kAMDKDS, family));
    }
  } else {
    for (std::string_view u : base::Split(value, ",")) src.URLs.emplace_back(u);
  }
  // Runs before the roots file is read, so a mistyped address is reported first. One bad entry
  // refuses the whole list.
  for (const std::string& u : src.URLs) {
    if (!u.starts_with("https://")) return base::Error("-snp-crl: " + base::Quote(u) + " is not an https address");
  }
  auto issuers = readCertificates(rootsPath);
  if (!issuers) return issuers.error();
  src.Issuers = std::move(*issuers);
  return src;
}

}  // namespace garnock
