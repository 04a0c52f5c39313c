/*
 * Verifies signed release manifests, decodes them, and supplies the name, mirror and digest
 * helpers used on their contents. VerifyReleaseAny runs VerifyRelease with one key after another;
 * that passes the document through OpenSigned and decodes JSON only from the bytes it gives back.
 * Decoding then descends through the ReadJSON methods, from a release to its files and its
 * successor, which has files of its own.
 */
#include "client/update/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/update/signed_doc.h"

namespace client {

void SignedRelease::ReadJSON(const base::json::Reader& r) {
  r.get("release", Release);
  r.get("signature", Signature);
}

void ReleaseFile::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("url", URL);
  r.get("sha256", SHA256);
  r.get("size", Size);
  r.get("mirrors", Mirrors);
}

void Successor::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("title", Title);
  r.get("version", Version);
  r.get("notes", Notes);
  r.get("files", Files);
}

void Release::ReadJSON(const base::json::Reader& r) {
  r.get("version", Version);
  r.get("notes", Notes);
  r.get("files", Files);
  r.get("rollout_pct", RolloutPct);
  r.get("mirrors", Mirrors);
  r.get("endpoints", Endpoints);
  r.get("onions", Onions);
  r.get("successor", Successor);
}

base::Result<Release> VerifyRelease(std::string_view key, std::string_view release, std::string_view signature) {
  auto bytes = OpenSigned({std::string(key)}, release, signature,
                          {.unreadable = "release manifest: unreadable",
                           .unreadableSignature = "release manifest: unreadable signature",
                           .notSigned = "release manifest: the signature is not the release key's"});
  if (!bytes) return bytes.error();
  Release rel;
  // Decoding comes after the signature check, so a text signed by another key fails there and its
  // JSON is not parsed.
  if (auto ok = base::json::Decode(*bytes, rel); !ok) return ok.error();
  return rel;
}

base::Result<Release> VerifyReleaseAny(const std::vector<std::string>& keys, std::string_view release,
                                       std::string_view signature) {
  if (keys.empty()) return base::Error("no release key");
  // A Result needs some starting value; the list is not empty here, so the loop overwrites it.
  base::Result<Release> last = base::Error("no release key");
  for (const std::string& key : keys) {
    last = VerifyRelease(key, release, signature);
    if (last) return last;
  }
  return last;
}

bool safeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

std::vector<std::string> expandFileMirrors(const std::vector<std::string>& fileMirrors,
                                           const std::vector<std::string>& releaseMirrors, std::string_view name) {
  std::vector<std::string> out = fileMirrors;
  for (std::string_view base : releaseMirrors) {
    base = base::TrimSpace(base);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) continue;
    out.push_back(std::string(base) + "/" + std::string(name));
  }
  return out;
}

FileDigest FileSHA256(const std::string& path) {
  FileDigest d;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    d.Err = base::Errorf("open {}: {}", path, base::ErrnoText(errno));
    return d;
  }
  // The file is hashed in 64 KiB pieces, so its size does not affect the memory needed.
  base::crypto::SHA256Stream sum;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      d.Err = base::Errorf("read {}: {}", path, base::ErrnoText(errno));
      // Leaving the loop instead of returning lets the descriptor be closed and the digest of the
      // bytes read so far be filled in.
      break;
    }
    if (n == 0) break;
    sum.Write(std::string_view(buf, size_t(n)));
    // Size counts the bytes hashed, not what the file system reports, so it belongs to the digest
    // even after a read error.
    d.Size += n;
  }
  ::close(fd);
  d.SHA256 = base::HexEncode(sum.Sum());
  return d;
}

}  // namespace client
