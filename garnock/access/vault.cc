// The tenants' vaults: one opaque blob per account that the gateway keeps for it, written
// with revision compare-and-swap. With a state file each vault is a small file of its own
// in "vault/" beside it, so that vaults neither bloat nor slow down the state saves;
// without one they live in memory.
//
// `mu` is held only to resolve the account; every vault read and write happens under
// vaultMu alone, so two writers of one revision cannot both win.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {
namespace {

constexpr int64_t kVaultBodyLimit = 528384;  // 516 KiB: the blob and its JSON around it
constexpr size_t kMaxBlob = 524288;          // 512 KiB
const char kBadVault[] = "the vault is too large or malformed";

struct vaultWrite {
  int64_t Rev = 0;
  std::string Blob{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("rev", Rev);
    r.get("blob", Blob);
  }
};

}  // namespace

std::string Controller::vaultFile(const std::string& account) const {
  if (StatePath.empty()) return "";
  const size_t slash = StatePath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : StatePath.substr(0, slash == 0 ? 1 : slash);
  return base::fs::Join(dir, "vault/" + account + ".json");
}

std::optional<std::string> Controller::vaultAccount(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  if (!validAccountName(tenant)) {
    base::http::WriteError(w, "bad account name", 400);
    return std::nullopt;
  }
  std::lock_guard lock(mu);
  std::string name = canonicalLocked(tenant);
  if (!tenantExistsLocked(name)) {
    base::http::WriteError(w, "no such account", 404);
    return std::nullopt;
  }
  return name;
}

base::Result<vaultRecord> Controller::readVault(const std::string& account) {
  const std::string path = vaultFile(account);
  if (path.empty()) {
    auto it = vaultMem.find(account);
    return it == vaultMem.end() ? vaultRecord{} : it->second;
  }
  auto bytes = base::fs::ReadFile(path);
  if (!bytes) {
    // Only a missing file is a vault never written: read as empty, any other failure
    // would let a revision-0 write replace a vault that is still there.
    if (bytes.error().is(base::fs::ErrNotExist)) return vaultRecord{};
    return bytes.error();
  }
  vaultRecord rec;
  if (!base::json::Decode(*bytes, rec)) return vaultRecord{};
  return rec;
}

void Controller::vault(base::http::ResponseWriter& w, base::http::Request& r) {
  auto account = vaultAccount(w, r);
  if (!account) return;
  base::Result<vaultRecord> rec = vaultRecord{};
  {
    std::lock_guard lock(vaultMu);
    rec = readVault(*account);
  }
  if (!rec) {
    base::log::Error("reading a vault failed", {{"account", *account}, {"err", rec.error()}});
    return base::http::WriteError(w, "could not read the vault", 500);
  }
  writeJSONResp(w, rec->ToJSON());
}

void Controller::putVault(base::http::ResponseWriter& w, base::http::Request& r) {
  auto account = vaultAccount(w, r);
  if (!account) return;
  vaultWrite in;
  auto body = r.ReadBody(kVaultBodyLimit);
  if (!body || !base::json::Decode(*body, in) || in.Blob.size() > kMaxBlob) {
    return base::http::WriteError(w, kBadVault, 413);
  }
  std::lock_guard lock(vaultMu);
  auto cur = readVault(*account);
  if (!cur) {
    base::log::Error("reading a vault failed", {{"account", *account}, {"err", cur.error()}});
    return base::http::WriteError(w, "could not read the vault", 500);
  }
  if (in.Rev != cur->Rev) {
    // The writer merges with what it gets here and tries again with its revision.
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(409);
    (void)w.Write(encodeJSONResp(cur->ToJSON()));
    return;
  }
  vaultRecord next{.Rev = cur->Rev + 1, .Blob = std::move(in.Blob), .Updated = Now()};
  if (const std::string path = vaultFile(*account); !path.empty()) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    base::Result<void> saved = base::fs::MkdirAll(folder, 0700);
    // Synced before the rename: a torn file after a power cut would read as the empty vault.
    if (saved) saved = base::fs::WriteAtomic(path, base::json::Canonical(next.ToJSON()), 0600);
    if (!saved) {
      base::log::Error("saving a vault failed", {{"account", *account}, {"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
  } else {
    vaultMem[*account] = next;
  }
  writeJSONResp(w, nlohmann::ordered_json{{"rev", next.Rev}});
}

}  // namespace garnock
