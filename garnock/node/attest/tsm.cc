// CPU evidence through the kernel's configfs-tsm report interface, and the certificate
// table an SEV-SNP host hands its guest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/node/attest/attestor.h"

namespace garnock {
namespace {

// Produces CPU evidence by driving a report entry in a folder through file operations. Each
// evidence call makes its own entry, writes the report data to inblob, then reads outblob and
// provider; the provider's name decides the shape of the JSON blob. For sev_guest it also reads
// auxblob and picks the host's certificates out of that table. The file operations sit behind an
// interface, so the evidence logic never touches the system calls directly.
class configfs : public tsmFiles {
 public:
  base::Result<void> makeEntry(const std::string& dir) override {
    if (::mkdir(dir.c_str(), 0700) != 0) return base::Errorf("mkdir {}: {}", dir, base::ErrnoText(errno));
    return base::Ok();
  }
  base::Result<void> writeInblob(const std::string& path, std::string_view data) override {
    // The kernel made the file with the entry: it is written in place, never replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
    // A write may take only part of the data, so the loop drops what was accepted and goes on; an
    // interrupted call is retried.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::Errorf("write {}: {}", path, base::ErrnoText(err));
      }
      data.remove_prefix(size_t(n));
    }
    if (::close(fd) != 0) return base::Errorf("close {}: {}", path, base::ErrnoText(errno));
    return base::Ok();
  }
  base::Result<std::string> read(const std::string& path) override { return base::fs::ReadFile(path); }
  void removeEntry(const std::string& dir) override { ::rmdir(dir.c_str()); }
};

// The entry's folder goes whichever way the call ends.
struct entryRemover {
  tsmFiles& files;
  std::string dir;
  ~entryRemover() { files.removeEntry(dir); }
};

// Reads a little-endian number: bytes 10 02 00 00 give 0x210, or 528. The caller must make sure
// four bytes exist at the offset. The uint8_t cast stops a byte of 0x80 or more from being
// sign-extended into the higher bits.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// The GUID's text from its 16 bytes: the first three fields are little-endian.
std::string guidText(std::string_view b) {
  std::string f(b.substr(0, 16));
  std::swap(f[0], f[3]);
  std::swap(f[1], f[2]);
  std::swap(f[4], f[5]);
  std::swap(f[6], f[7]);
  const std::string h = base::HexEncode(f);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

constexpr char kVCEKGUID[] = "63da758d-e664-4564-adc5-f4b93be8accd";
constexpr char kASKGUID[] = "4ab7b379-bbac-4fe4-a02f-05aef327c782";

}  // namespace

std::shared_ptr<tsmFiles> configfsTSM() { return std::make_shared<configfs>(); }

// Returns the VCEK and ASK certificates as PEM. A missing VCEK is an error, while a missing ASK
// comes back as an empty string.
base::Result<std::pair<std::string, std::string>> snpCertsFromTable(std::string_view t) {
  std::map<std::string, std::string> found;
  // An entry is 24 bytes: GUID at 0, offset at 16, length at 20. A trailing piece shorter than
  // that is not read.
  for (size_t at = 0; at + 24 <= t.size(); at += 24) {
    std::string_view guid = t.substr(at, 16);
    // An all-zero GUID ends the list.
    if (guid.find_first_not_of('\0') == std::string_view::npos) break;
    // Held in 64 bits so the sum below cannot wrap: 0xFFFFFFFF + 2 would be 1 in 32 bits and pass
    // the check.
    const uint64_t off = le32(t, at + 16), len = le32(t, at + 20);
    if (off + len > t.size()) return base::Error("snp: certificate table is damaged");
    // The stored bytes 8d 75 da 63 become the leading 63da758d, matching the constants' text form.
    const std::string id = guidText(guid);
    if (id != kVCEKGUID && id != kASKGUID) continue;
    found[id] = base::crypto::PEMEncode("CERTIFICATE", t.substr(off, len));
  }
  auto vcek = found.find(kVCEKGUID);
  if (vcek == found.end()) return base::Error("snp: the host did not provide the VCEK certificate");
  auto ask = found.find(kASKGUID);
  return std::pair{vcek->second, ask == found.end() ? std::string() : ask->second};
}

attestation::CPUEvidence tsmEvidenceOn(std::string folder, std::shared_ptr<tsmFiles> files) {
  return [folder = std::move(folder),
          files = std::move(files)](std::string_view reportData) -> base::Result<attestation::Evidence> {
    // The random suffix, 12 hex digits, keeps concurrent calls on separate entries.
    const std::string dir = base::fs::Join(folder, "duvra-" + base::HexEncode(base::crypto::RandomBytes(6)));
    if (auto ok = files->makeEntry(dir); !ok) {
      return base::Error("tsm: " + ok.error().message() + " (is this a confidential VM with configfs-tsm?)",
                         ok.error());
    }
    // Declared only after the entry exists, so a failed mkdir removes nothing.
    entryRemover remove{*files, dir};
    // The input must be in place before outblob is read, since the report is made over it.
    if (auto ok = files->writeInblob(base::fs::Join(dir, "inblob"), reportData); !ok) return ok.error().wrap("tsm");
    auto out = files->read(base::fs::Join(dir, "outblob"));
    if (!out) return out.error().wrap("tsm");
    // A failed read counts as an empty name and ends in the unsupported-provider error.
    const std::string provider(base::TrimSpace(files->read(base::fs::Join(dir, "provider")).value_or("")));
    if (provider == "sev_guest") {
      // An unreadable auxblob is treated as an empty table, which reports the VCEK as missing.
      auto certs = snpCertsFromTable(files->read(base::fs::Join(dir, "auxblob")).value_or(""));
      if (!certs) return certs.error();
      nlohmann::ordered_json j{{"report", base::Base64Encode(*out)}, {"vcek", certs->first}};
      if (!certs->second.empty()) j["ask"] = certs->second;
      return attestation::Evidence{.Kind = attestation::kKindSEVSNP, .Blob = base::json::Canonical(j)};
    }
    if (provider == "tdx_guest") {
      return attestation::Evidence{
          .Kind = attestation::kKindTDX,
          .Blob = base::json::Canonical(nlohmann::ordered_json{{"quote", base::Base64Encode(*out)}})};
    }
    return base::Errorf("tsm: provider {} is not supported", base::Quote(provider));
  };
}

attestation::CPUEvidence TSMEvidence(std::string folder) { return tsmEvidenceOn(std::move(folder), configfsTSM()); }

}  // namespace garnock
