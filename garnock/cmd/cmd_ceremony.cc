// The key ceremonies, run on an operator's machine without a controller: root-init and
// intermediate make the offline root and the controller's CA under it, kek-init makes the
// master key of sealed models, seal encrypts a model for the catalog, and manifest prints a
// file's digest with, on request, a root-signed manifest. The root key and the master key
// are never written anywhere: they leave a command only as shares.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "artifact/data_key.h"
#include "artifact/manifest.h"
#include "base/crypto/hash.h"
#include "base/flag.h"
#include "base/fs.h"
#include "base/fs_root.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/catalog/sealing.h"
#include "garnock/cmd/subcommands.h"
#include "pki/root.h"
#include "pki/secret.h"
#include "pki/shamir.h"

namespace garnock {
namespace {

int ceremonyFailed(std::string_view word, const base::Error& err) {
  base::log::Error(word, {{"err", err}});
  return 1;
}

// A second ceremony into the folder of a first would replace the first one's shares, and
// its key could then never be rebuilt: a folder that holds a share of the kind (whatever
// its number) or the file `also` is refused before anything is written.
base::Result<void> refuseEarlierCeremony(const std::string& dir, std::string_view prefix, std::string_view also = {}) {
  auto folder = base::fs::Root::Open(dir);
  if (!folder) return base::Ok();  // nothing there yet; a folder that cannot be made fails later
  auto names = folder->List("");
  if (!names) return names.error();
  for (const std::string& n : *names) {
    if (n == also || (n.starts_with(prefix) && n.ends_with(".txt"))) {
      return base::Errorf("{} already holds {} from an earlier ceremony, which is never replaced; choose another -out",
                          dir, n);
    }
  }
  return base::Ok();
}

// Each share as "<prefix><i>.txt" in `dir`, owner-only, in share order, each created new;
// stops at the first failure and leaves what was written.
base::Result<void> writeShares(const std::string& dir, std::string_view prefix, const std::vector<std::string>& shares) {
  for (size_t i = 0; i < shares.size(); i++) {
    const std::string path = base::fs::Join(dir, fmt::format("{}{}.txt", prefix, i + 1));
    BASE_RETURN_IF_ERROR(base::fs::CreateExclusive(path, shares[i] + "\n", 0600));
  }
  return {};
}

// -root and -root-shares, shared by seal and manifest: with -root the offline root signs.
struct rootFlags {
  std::string& root;
  std::string& shares;
};
rootFlags defineRootFlags(base::flag::FlagSet& fs) {
  return {fs.String("root", "", "root.pem, to have the root sign the manifest (two-tier CA)"),
          fs.String("root-shares", "", "comma-separated files holding a quorum of root-key shares")};
}

}  // namespace

int cmdRootInit(const Args& args) {
  base::flag::FlagSet fs("root-init", base::flag::ErrorPolicy::kExitOnError);
  auto& shares = fs.Int("shares", 5, "number of shares");
  auto& threshold = fs.Int("threshold", 3, "shares needed to use the root key");
  auto& out = fs.String("out", "root", "directory for root.pem and root-share-<i>.txt (hand each share to a different keeper)");
  auto& ttl = fs.Duration("ttl", base::kHour * 87600, "root lifetime");
  (void)fs.Parse(args);

  auto root = pki::NewRoot(shares, threshold, ttl);
  if (!root) return ceremonyFailed("root-init", root.error());
  auto written = [&]() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(refuseEarlierCeremony(out, "root-share-", "root.pem"));
    BASE_RETURN_IF_ERROR(base::fs::MkdirAll(out, 0700));
    BASE_RETURN_IF_ERROR(base::fs::CreateExclusive(base::fs::Join(out, "root.pem"), root->pem, 0644));
    return writeShares(out, "root-share-", root->shares);
  }();
  for (std::string& s : root->shares) base::crypto::Wipe(s);
  if (!written) return ceremonyFailed("root-init", written.error());
  std::printf(
      "root CA created; its key was split into %d shares (any %d use it) and never stored. Give root.pem to every "
      "component as its -ca.\n",
      shares, threshold);
  return 0;
}

int cmdIntermediate(const Args& args) {
  base::flag::FlagSet fs("intermediate", base::flag::ErrorPolicy::kExitOnError);
  auto& rootPath = fs.String("root", "root.pem", "root certificate");
  auto& rootShares = fs.String("root-shares", "", "comma-separated files holding a quorum of root-key shares");
  auto& out = fs.String("out", "", "the controller's -tls-dir: receives root.pem, ca.key, ca.pem");
  auto& ttl = fs.Duration("ttl", base::kHour * 2160,
                          "intermediate lifetime: a stolen controller's CA lasts at most this long");
  (void)fs.Parse(args);

  auto rootPEM = base::fs::ReadFile(rootPath);
  if (!rootPEM) return ceremonyFailed("intermediate", rootPEM.error());
  auto shares = pki::readShares(rootShares);
  if (!shares) return ceremonyFailed("intermediate", shares.error());
  auto inter = pki::NewIntermediate(*shares, *rootPEM, ttl);
  for (std::string& s : *shares) base::crypto::Wipe(s);
  if (!inter) return ceremonyFailed("intermediate", inter.error());
  auto written = [&]() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(base::fs::MkdirAll(out, 0700));
    BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(base::fs::Join(out, "root.pem"), *rootPEM, 0600));
    BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(base::fs::Join(out, "ca.pem"), inter->pem, 0600));
    return base::fs::WriteAtomic(base::fs::Join(out, "ca.key"), inter->key, 0600);
  }();
  base::crypto::Wipe(inter->key);
  if (!written) return ceremonyFailed("intermediate", written.error());
  std::printf("intermediate CA for the controller written to %s, valid %s; issue the next one before then.\n",
              out.c_str(), ttl.String().c_str());
  return 0;
}

int cmdKEKInit(const Args& args) {
  base::flag::FlagSet fs("kek-init", base::flag::ErrorPolicy::kExitOnError);
  auto& shares = fs.Int("shares", 5, "number of shares");
  auto& threshold = fs.Int("threshold", 3, "shares needed to rebuild the master key");
  auto& out = fs.String("out", "kek-shares", "directory for kek-share-<i>.txt (hand each to a different keeper)");
  (void)fs.Parse(args);

  std::string kek = base::crypto::RandomBytes(artifact::kKeySize);
  auto split = pki::Split(kek, shares, threshold);
  artifact::Wipe(kek);
  if (!split) return ceremonyFailed("kek-init", split.error());
  auto written = [&]() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(refuseEarlierCeremony(out, "kek-share-"));
    BASE_RETURN_IF_ERROR(base::fs::MkdirAll(out, 0700));
    return writeShares(out, "kek-share-", *split);
  }();
  for (std::string& s : *split) base::crypto::Wipe(s);
  if (!written) return ceremonyFailed("kek-init", written.error());
  std::printf("master key split into %d shares, any %d rebuild it; written to %s. The key itself was never stored.\n",
              shares, threshold, out.c_str());
  return 0;
}

int cmdSeal(const Args& args) {
  base::flag::FlagSet fs("seal", base::flag::ErrorPolicy::kExitOnError);
  auto& in = fs.String("in", "", "plaintext GGUF");
  auto& out = fs.String("out", "", "encrypted output file");
  auto& model = fs.String("model", "", "catalog name of the model (the wrapped key is bound to it)");
  auto& kekShares = fs.String("kek-shares", "", "comma-separated files holding a quorum of master-key shares");
  rootFlags root = defineRootFlags(fs);
  (void)fs.Parse(args);

  auto shares = pki::readShares(kekShares);
  if (!shares) return ceremonyFailed("seal", shares.error());
  auto fields = sealModel(in, out, model, *shares);
  for (std::string& s : *shares) base::crypto::Wipe(s);
  if (!fields) return ceremonyFailed("seal", fields.error());
  if (!root.root.empty()) {
    if (auto ok = addRootManifest(*fields, root.root, root.shares); !ok) return ceremonyFailed("seal", ok.error());
  }
  std::printf("%s\n", base::json::Indented(base::json::SortedObject(*fields), "  ").c_str());
  return 0;
}

int cmdManifest(const Args& args) {
  base::flag::FlagSet fs("manifest", base::flag::ErrorPolicy::kExitOnError);
  auto& in = fs.String("in", "", "model file");
  auto& model = fs.String("model", "", "catalog name (needed with -root)");
  rootFlags root = defineRootFlags(fs);
  (void)fs.Parse(args);

  auto d = artifact::HashFile(in);
  if (!d) return ceremonyFailed("manifest", d.error());
  nlohmann::ordered_json fields = {{"sha256", d->sha256}, {"size", d->size}};
  if (!root.root.empty()) {
    fields["name"] = model;
    if (auto ok = addRootManifest(fields, root.root, root.shares); !ok) return ceremonyFailed("manifest", ok.error());
    fields.erase("name");
  }
  std::printf("%s\n", base::json::Canonical(base::json::SortedObject(fields)).c_str());
  return 0;
}

}  // namespace garnock
