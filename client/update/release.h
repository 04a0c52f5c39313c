// Signed release manifests, which both of the core's updaters read: the release's JSON
// text in standard Base64 under "release", with a standard-Base64 Ed25519 signature over
// exactly those decoded bytes under "signature". A release signed by either release key
// (ParsePubKeys) is accepted.
//
//   SignedRelease doc;  // fetched and decoded
//   auto rel = VerifyReleaseAny(ParsePubKeys(keys), doc.Release, doc.Signature);
//   if (!rel) return rel.error();
//   for (const ReleaseFile& f : rel->Files[std::string(kBuildKey)]) ...
//
// Also the rules every updater applies to what a manifest names: safe file names and the
// download sources of a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {
class Reader;
}

namespace client {

// The key of this build's files in a release's "files".
inline constexpr std::string_view kBuildKey = "linux/amd64";
// The client core's program file, as releases name it.
inline constexpr std::string_view kCoreProgram = "tembramesh-core";

// The document as served.
struct SignedRelease {
  std::string Release;    // standard Base64 of the release JSON text
  std::string Signature;  // standard Base64 of the 64-byte signature
  void ReadJSON(const base::json::Reader& r);
};

struct ReleaseFile {
  std::string Name;  // a file name in the install folder; must be safeName
  std::string URL;
  std::string SHA256;  // hexadecimal
  int64_t Size = 0;
  std::vector<std::string> Mirrors;  // further full addresses of this file
  void ReadJSON(const base::json::Reader& r);
};

// A successor app that replaces this one.
struct Successor {
  std::string Name;  // its program's name; must be safeName
  std::string Title;
  std::string Version;
  std::string Notes;
  std::map<std::string, std::vector<ReleaseFile>> Files;
  void ReadJSON(const base::json::Reader& r);
};

struct Release {
  std::string Version;
  std::string Notes;
  // "os/arch" → the files of that build.
  std::map<std::string, std::vector<ReleaseFile>> Files;
  std::optional<int64_t> RolloutPct;  // absent: everybody
  std::vector<std::string> Mirrors;   // bases a file's name is appended to
  std::vector<std::string> Endpoints;
  std::map<std::string, std::vector<std::string>> Onions;
  std::optional<client::Successor> Successor;
  void ReadJSON(const base::json::Reader& r);
};

// Checks the release against one key and decodes it: "release manifest: unreadable",
// "release manifest: unreadable signature", "release manifest: the signature is not the
// release key's", or the JSON decoder's error.
base::Result<Release> VerifyRelease(std::string_view key, std::string_view release, std::string_view signature);
// The first key that verifies the release wins; "no release key" without keys, else the
// last key's error.
base::Result<Release> VerifyReleaseAny(const std::vector<std::string>& keys, std::string_view release,
                                       std::string_view signature);

// Whether `name` may be used as one file or folder name (versions and successor names
// included): not empty, not "." or "..", and none of "/", "\" and ":".
bool safeName(std::string_view name);

// A file's further download sources: its own mirrors, then each of the release's mirror
// bases (trimmed, trailing slashes removed, skipped when nothing is left) with "/" and
// the file's name.
std::vector<std::string> expandFileMirrors(const std::vector<std::string>& fileMirrors,
                                           const std::vector<std::string>& releaseMirrors, std::string_view name);

struct FileDigest {
  std::string SHA256;  // lower-case hexadecimal; empty when the file did not open
  int64_t Size = 0;    // bytes read
  std::optional<base::Error> Err;  // a read error comes with the digest of what was read
};
FileDigest FileSHA256(const std::string& path);

}  // namespace client
