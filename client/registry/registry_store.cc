/*
 * Keeps the client's signed registry current from several sources and answers lookups from it. A
 * refresh downloads each source, checks the signature, picks the highest serial, saves the served
 * bytes and then puts that registry in force. Lookups go through current(), which reads the saved
 * file when nothing is held yet and checks its signature again. The held registry is shared under
 * mu_, while the GPU classes it brings are handed to useClasses, outside the store.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/strings.h"
#include "client/gpu/gpu.h"
#include "client/registry/registry.h"
#include "client/settings/write_file.h"
#include "client/update/pubkeys.h"

namespace client {
namespace {

constexpr base::Duration kRegistryTimeout = base::kSecond * 30;
constexpr int64_t kMaxRegistryBody = 1 << 20;

struct signedRegistry {
  std::string registry, signature;
  void ReadJSON(const base::json::Reader& r) {
    r.get("registry", registry);
    r.get("signature", signature);
  }
};

// Downloads and the saved file both pass through here, so a file changed on disk is refused just
// as a bad download is.
base::Result<Registry> verifySigned(const std::vector<std::string>& pubs, std::string_view bytes) {
  signedRegistry doc;
  if (!base::json::Decode(bytes, doc)) return base::Error("unreadable");
  return VerifyRegistryAny(pubs, doc.registry, doc.signature);
}

void putClassesInForce(const Registry& r) { useClasses(r.Classes); }

}  // namespace

std::shared_ptr<const Registry> RegistryStore::load() const {
  auto bytes = base::fs::ReadFile(Path);
  if (!bytes) return nullptr;
  auto reg = verifySigned(Pubs, *bytes);
  if (!reg) return nullptr;
  putClassesInForce(*reg);
  return std::make_shared<const Registry>(std::move(*reg));
}

std::shared_ptr<const Registry> RegistryStore::current() {
  std::lock_guard lock(mu_);
  // A failed load leaves cur_ null, so the next call tries the file again.
  if (!cur_) cur_ = load();
  return cur_;
}

base::Result<std::pair<std::string, Registry>> RegistryStore::fetch(const base::Context& ctx,
                                                                    const std::string& url) const {
  base::http::ClientRequest req;
  req.url = url;
  req.timeout = kRegistryTimeout;
  auto resp = Transport(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->status() != 200) return base::Errorf("{} {}", resp->status(), base::http::StatusText(resp->status()));
  // A longer body is cut at the limit and then fails to parse.
  std::string body;
  char buf[16384];
  while (int64_t(body.size()) < kMaxRegistryBody) {
    // The read is capped by the room left: with 1,048,000 bytes held, at most 576 more are asked
    // for.
    auto n = resp->Read(buf, size_t(std::min<int64_t>(sizeof buf, kMaxRegistryBody - int64_t(body.size()))));
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  auto reg = verifySigned(Pubs, body);
  if (!reg) return reg.error();
  // The body travels with the parsed registry because Refresh saves these exact bytes, signature
  // included, for load() to verify later.
  return std::pair{std::move(body), std::move(*reg)};
}

base::Result<void> RegistryStore::Refresh(const base::Context& ctx) {
  std::optional<std::pair<std::string, Registry>> best;
  std::vector<std::string> failures;
  for (const std::string& url : URLs) {
    auto got = fetch(ctx, url);
    if (!got) {
      failures.push_back(url + ": " + got.error().message());
      continue;
    }
    // The comparison is strict, so of two sources with the same serial the one listed first is
    // kept.
    if (!best || got->second.Serial > best->second.Serial) best = std::move(*got);
  }
  if (!best) return base::Errorf("registry: no source answered ({})", fmt::join(failures, "; "));
  // An equal serial passes and is saved again. With no usable saved file, held is null and any
  // verified serial is accepted. current() locks mu_ itself, so call it outside the lock below.
  if (auto held = current(); held && best->second.Serial < held->Serial) {
    return base::Errorf("registry: serial {} is older than the {} already held", best->second.Serial, held->Serial);
  }
  // Writing comes before the swap, so a failed write leaves the held registry and the classes as
  // they were.
  if (auto w = writeFileAtomic(Path, best->first, 0644); !w) return w.error();
  auto winner = std::make_shared<const Registry>(std::move(best->second));
  {
    std::lock_guard lock(mu_);
    cur_ = winner;
  }
  putClassesInForce(*winner);
  return base::Ok();
}

std::shared_ptr<RegistryStore> NewRegistryStore(std::vector<std::string> sources, std::string_view keyText,
                                                const std::string& dataDir) {
  std::vector<std::string> keys = ParsePubKeys(keyText);
  if (keys.empty()) return nullptr;
  if (sources.empty()) sources = builtinRegistrySources();
  auto s = std::make_shared<RegistryStore>();
  for (std::string& u : sources) {
    // Empty and repeated addresses are dropped; the rest keep their order, which decides ties in
    // Refresh.
    if (u.empty() || std::find(s->URLs.begin(), s->URLs.end(), u) != s->URLs.end()) continue;
    s->URLs.push_back(std::move(u));
  }
  s->Pubs = std::move(keys);
  s->Path = base::fs::Join(dataDir, "registry.json");
  auto http = std::make_shared<base::http::Client>();
  s->Transport = [http](const base::Context& ctx, base::http::ClientRequest req) { return http->Do(ctx, std::move(req)); };
  return s;
}

RegistryBuild Lookup(RegistryStore* s, std::string_view runtime, std::string_view os, std::string_view cls) {
  if (s == nullptr) return {};
  auto reg = s->current();
  if (!reg) return {};
  // The key joins all three parts, as in "llamacpp/linux/cpu", and must match exactly.
  auto it = reg->Runtimes.find(fmt::format("{}/{}/{}", runtime, os, cls));
  if (it == reg->Runtimes.end()) return {};
  return {.Version = it->second.Version, .Assets = it->second.Assets, .Found = true};
}

base::Result<void> Refresh(RegistryStore* s, const base::Context& ctx) {
  if (s == nullptr) return base::Ok();
  return s->Refresh(ctx);
}

std::vector<HarnessProfile> HarnessProfiles(RegistryStore* s) {
  if (s == nullptr) return {};
  auto reg = s->current();
  return reg ? reg->HarnessProfiles : std::vector<HarnessProfile>{};
}

}  // namespace client
