/*
 * Sealing runs in a fixed order: rebuild the master key, hash the plain input, encrypt it under a
 * fresh data key, wrap that key, then hash the output. Scope guards clean up the keys and the
 * output file on early returns. The JSON fields that result can go straight into the root signing
 * step, which reads them back by name and adds the signed manifest.
 */
#include "garnock/catalog/sealing.h"

#include <nlohmann/json.hpp>

#include "artifact/manifest.h"
#include "artifact/sealed_file.h"
#include "base/fs.h"
#include "base/json.h"
#include "pki/secret.h"
#include "pki/shamir.h"

namespace garnock {
namespace {

// Holds a reference, so the caller's own string is wiped and not a copy. Declare it after that
// string: destructors run in reverse order, and the string must still exist.
struct wipeOnExit {
  std::string& key;
  ~wipeOnExit() { artifact::Wipe(key); }
};

// Removes the output file unless kept: only a file this call created, so an existing
// one that made the exclusive create fail is never touched.
struct createdFile {
  // Stays empty until the exclusive create succeeds, and an empty path makes the destructor do
  // nothing.
  std::string path;
  bool keep = false;
  ~createdFile() {
    if (!path.empty() && !keep) (void)base::fs::Remove(path);
  }
};

base::Result<void> sealInto(const std::string& in, const std::string& out, const std::string& dek,
                            createdFile& created) {
  auto src = artifact::File::Open(in);
  if (!src) return src.error();
  auto dst = artifact::File::Create(out, 0644, /*exclusive=*/true);
  if (!dst) return dst.error();
  // Set only after Create succeeded; any earlier, a refused create would end with the existing
  // file being deleted.
  created.path = out;
  if (auto r = artifact::Encrypt(dst->writer(), src->reader(), dek); !r) {
    (void)dst->Close();
    return r;
  }
  // An error reported at close fails the seal too, and the caller's guard then removes the file.
  return dst->Close();
}

}  // namespace

base::Result<nlohmann::ordered_json> sealModel(const std::string& in, const std::string& out, const std::string& model,
                                               const std::vector<std::string>& kekShares) {
  auto kek = pki::Combine(kekShares);
  if (!kek) return kek.error();
  wipeOnExit wipeKEK{*kek};
  // The input is read here and again in sealInto, so it must not change in between, or
  // plain_sha256 would not match what was sealed.
  auto plain = artifact::HashFile(in);
  if (!plain) return plain.error();
  std::string dek = artifact::NewDEK();
  wipeOnExit wipeDEK{dek};
  // A seal that fails midway leaves no partial file, so the same command can run again.
  createdFile created;
  if (auto r = sealInto(in, out, dek, created); !r) return r.error();
  auto wrapped = artifact::WrapDEK(*kek, dek, model);
  if (!wrapped) return wrapped.error();
  auto sealed = artifact::HashFile(out);
  if (!sealed) return sealed.error();

  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["name"] = model;
  f["file"] = out;
  f["sha256"] = sealed->sha256;
  f["size"] = sealed->size;
  f["encrypted"] = true;
  f["plain_sha256"] = plain->sha256;
  f["wrapped_dek"] = base::json::Bytes(*wrapped);
  // Up to this point a return removes the output, even a fully written one whose key could not be
  // wrapped.
  created.keep = true;
  return f;
}

base::Result<void> addRootManifest(nlohmann::ordered_json& fields, const std::string& rootPath,
                                   std::string_view rootShareFiles) {
  auto rootPEM = base::fs::ReadFile(rootPath);
  if (!rootPEM) return rootPEM.error();
  auto shares = pki::readShares(rootShareFiles);
  if (!shares) return shares.error();

  artifact::Manifest m;
  // A field that is missing or has another type is skipped and leaves the manifest's default; only
  // the name is required.
  if (auto it = fields.find("name"); it != fields.end() && it->is_string()) m.Model = it->get<std::string>();
  if (m.Model.empty()) return base::Error("a root-signed manifest needs the model name (-model)");
  if (auto it = fields.find("sha256"); it != fields.end() && it->is_string()) m.SHA256 = it->get<std::string>();
  if (auto it = fields.find("size"); it != fields.end() && it->is_number_integer()) m.Size = it->get<int64_t>();
  if (auto it = fields.find("encrypted"); it != fields.end() && *it == true) {
    m.Encrypted = true;
    if (auto p = fields.find("plain_sha256"); p != fields.end() && p->is_string()) m.PlainSHA256 = p->get<std::string>();
  }
  auto s = artifact::SignWithRoot(m, *shares, *rootPEM);
  if (!s) return s.error();
  // Written last, so an error on the way here leaves the fields as they were.
  fields["manifest"] = s->ToJSON();
  return {};
}

}  // namespace garnock
