#include "garnock/node/metering_proxy.h"

#include <array>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "garnock/records/data_class.h"
#include "garnock/records/gateway_contract.h"
#include "pki/keyfile.h"
#include "receipt/receipt.h"

namespace garnock {
namespace {

constexpr size_t kPiece = 32 * 1024;
constexpr std::array<std::string_view, 5> kMeteredSuffixes = {
    "/chat/completions", "/completions", "/embeddings", "/images/generations", "/videos/generations"};

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The answer fields never passed to the caller on the metered road: the fixed
// connection-level set and every field the engine's Connection field names.
std::vector<std::string> hopByHop(const base::http::Header& engineHeader) {
  std::vector<std::string> names = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                    "Upgrade",    "Te",         "Trailer"};
  for (const auto& n : base::http::HeaderTokens(engineHeader, "Connection")) {
    names.push_back(base::http::CanonicalHeaderKey(n));
  }
  return names;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (base::http::EqualFold(n, name)) return true;
  }
  return false;
}

// The process's one running submitter per spool file: the spool takes a single owner.
std::shared_ptr<receipt::Submitter> submitterForSpool(const std::string& path,
                                                      const std::function<std::shared_ptr<receipt::Submitter>()>& make) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<receipt::Submitter>> running;
  if (path.empty()) return make();
  std::lock_guard lock(mu);
  if (auto s = running[path].lock()) return s;
  auto s = make();
  running[path] = s;
  return s;
}

struct ModelOnly {
  std::string model;
  void ReadJSON(const base::json::Reader& r) { r.get("model", model); }
};

}  // namespace

base::Result<std::shared_ptr<MeteringProxy>> MeteringProxy::New(std::string_view engine, std::string_view key,
                                                                 std::string_view engineName, std::string_view ledger,
                                                                 base::log::Logger* logger) {
  auto u = base::http::ParseURL(engine);
  if (!u) return u.error().wrap("metering proxy: engine address");
  std::shared_ptr<MeteringProxy> p(new MeteringProxy());
  p->logger_ = logger ? logger : &base::log::Default();
  p->engine_ = *u;
  p->engineText_ = std::string(engine);
  p->key_ = std::string(key);
  if (key.size() == 64) p->nodeID_ = pki::NodeID(base::crypto::Ed25519PublicOf(key));
  p->engineName_ = std::string(engineName);
  p->ledger_ = trimSlashes(ledger);
  Signer signer{p->key_, p->nodeID_, p->engineName_, p->logger_, std::nullopt};
  if (auto loaded = base::crypto::Ed25519Signer::New(key)) signer.loaded = std::move(*loaded);
  p->signer_ = std::make_shared<const Signer>(std::move(signer));
  base::http::ClientOptions engineOptions, ledgerOptions;
  engineOptions.timeout = base::kMinute * 30;
  ledgerOptions.timeout = base::kSecond * 10;
  // Every request pays these hops: over the client's own connections (plain http only;
  // a ledger with TLS gets the node's own client).
  engineOptions.plainWire = true;
  ledgerOptions.plainWire = true;
  p->client_ = std::make_shared<base::http::Client>(engineOptions);
  p->ledgerClient_ = std::make_shared<base::http::Client>(ledgerOptions);
  if (!p->ledger_.empty()) {
    if (auto lu = base::http::ParseURL(p->ledger_ + "/v1/attestations"); !lu) {
      p->logger_->Error("receipt ledger address does not parse; its receipts will be dropped",
                        {{"ledger", p->ledger_}, {"err", lu.error()}});
    }
  }
  base::http::ReverseProxyOptions options;
  options.errorHandler = [](base::http::ResponseWriter& w, base::http::Request&, const base::Error&) {
    base::http::WriteError(w, "engine unavailable", 503);
  };
  MeteringProxy* self = p.get();  // the proxy owns the reverse proxy, so it outlives it
  options.rewrite = [self](base::http::ClientRequest& out, const base::http::Request&) {
    self->withEngineKey(out.header);
  };
  auto rp = base::http::ReverseProxy::New(engine, std::move(options));
  if (!rp) return rp.error().wrap("metering proxy");
  p->rp_.emplace(std::move(*rp));
  return p;
}

void MeteringProxy::withEngineKey(base::http::Header& h) const {
  if (!engineKey_) return;
  const std::string key = engineKey_();
  if (key.empty()) return;
  // The caller's own credentials are not the engine's business.
  h.Del("X-Api-Key");
  h.Set("Authorization", "Bearer " + key);
}

base::http::Handler MeteringProxy::handler() {
  auto self = shared_from_this();
  return [self](base::http::ResponseWriter& w, base::http::Request& r) { self->ServeHTTP(w, r); };
}

void MeteringProxy::startSubmitter() {
  if (ledger_.empty()) return;
  std::call_once(subOnce_, [this] {
    if (!sub_) {
      sub_ = submitterForSpool(spoolPath_, [this] {
        auto s = std::make_shared<receipt::Submitter>();
        s->Client = ledgerClient_;
        s->URL = ledger_;
        s->SpoolPath = spoolPath_;
        s->logger = logger_;
        return s;
      });
    }
    sub_->Start();
  });
}

bool MeteringProxy::metered(const base::http::Request& r) const {
  if (r.method() != "POST" || r.header().Get(gateway::kRequestID).empty()) return false;
  for (auto suffix : kMeteredSuffixes) {
    if (r.path().ends_with(suffix)) return true;
  }
  return false;
}

void MeteringProxy::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!maxClass_.empty() &&
      (r.method() == "POST" || base::http::EqualFold(r.header().Get("Upgrade"), "websocket"))) {
    std::string cls = r.header().Get(gateway::kDataClass);
    if (cls.empty()) cls = "public";
    const int limit = DataClassRank(maxClass_), rank = DataClassRank(cls);
    if (limit < 0 || rank < 0 || rank > limit) {
      return base::http::WriteError(w, "this node is not cleared for data class " + cls, 403);
    }
  }
  if (e2e_ && r.path() == gateway::kE2EPath) {
    if (!maxClass_.empty() && maxClass_ != "secret") {
      return base::http::WriteError(w, "this node is not cleared for data class secret", 403);
    }
    return serveE2E(w, r);
  }
  if (metered(r) && !ledger_.empty()) return serveMetered(w, r);
  rp_->ServeHTTP(w, r);
}

void MeteringProxy::serveMetered(base::http::ResponseWriter& w, base::http::Request& r) {
  auto body = r.ReadBody(kMeteredBodyLimit);
  if (!body) {
    if (body.error().is(base::http::ErrBodyTooLarge)) base::http::WriteError(w, "request body too large", 413);
    return;  // otherwise the caller is gone
  }
  base::http::ClientRequest req;
  req.method = r.method();
  std::string target = r.rawPath().empty() ? r.path() : r.rawPath();
  if (!r.rawQuery().empty()) target += "?" + r.rawQuery();
  req.url = engineText_ + target;
  // Host and the body's framing belong to the hop to this node, not to the engine's.
  for (const auto& [name, value] : r.header()) {
    if (base::http::EqualFold(name, "Content-Length") || base::http::EqualFold(name, "Host") ||
        base::http::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    req.header.Add(name, value);
  }
  withEngineKey(req.header);
  req.body = *body;
  req.contentLength = static_cast<int64_t>(body->size());
  auto resp = client_->Do(r.context(), std::move(req));
  if (!resp) return base::http::WriteError(w, "engine unavailable", 503);

  const auto skip = hopByHop(resp->header());
  for (const auto& [name, value] : resp->header()) {
    if (base::http::EqualFold(name, "Content-Length") || listed(skip, name)) continue;
    w.header().Add(base::http::CanonicalHeaderKey(name), value);
  }
  // Never a declared length, even for an answer that ends in its first piece.
  w.header().Set("Transfer-Encoding", "chunked");
  const int status = resp->status();
  w.WriteHeader(status);

  // The receipt's answer hash covers every byte the caller is sent; only the copy kept
  // for counting tokens is bounded.
  base::crypto::SHA256Stream hash;
  std::string captured;
  const bool whole = relayAnswer(*resp, w, kPiece, captured, [&](std::string_view piece) {
    hash.Write(piece);
    // The last piece goes out with the answer's end, in one write.
    return w.Write(piece) && (resp->Ended() || w.Flush());
  });
  if (!whole || status != 200) return;
  // The answer's end goes out first; the receipt is built, signed and spooled by the
  // submitter's own task after.
  if (!w.End()) return;
  startSubmitter();
  sub_->SubmitLater([signer = signer_, h = r.header(), request = std::move(*body), answer = std::move(captured),
                     digest = hash.Sum()] { return signer->attest(h, request, answer, digest); });
}

bool MeteringProxy::relayAnswer(base::http::ClientResponse& resp, base::http::ResponseWriter& w, size_t pieceSize,
                                std::string& captured, const std::function<bool(std::string_view)>& forward) {
  // Not zeroed: only what the engine wrote is read back, and zeroing 32 KiB for each
  // request would be work for nothing on the answer's own thread.
  auto buf = std::make_unique_for_overwrite<char[]>(pieceSize);
  for (;;) {
    auto n = resp.Read(buf.get(), pieceSize);
    if (!n) {
      // The engine's answer broke off: ending ours cleanly would pass a cut answer off as
      // whole, so the caller sees it cut short too, and nothing is receipted.
      w.Abort();
      return false;
    }
    if (*n == 0) return true;
    std::string_view piece(buf.get(), *n);
    if (static_cast<int64_t>(captured.size()) < kMeteredBodyLimit) captured.append(piece);
    if (!forward(piece)) return false;
  }
}

std::optional<receipt::Attestation> MeteringProxy::Signer::attest(const base::http::Header& h,
                                                                 const std::string& request,
                                                                 const std::string& answer,
                                                                 const std::string& answerDigest) const {
  auto at = receiptTime(h);
  if (!at) return std::nullopt;
  ModelOnly m;
  (void)base::json::Decode(request, m);
  receipt::Receipt rec =
      receipt::Observe(h.Get(gateway::kRequestID), *at, m.model, engineName, h.Get(gateway::kDataClass), nodeID,
                       h.Get(gateway::kGatewayID), request, answer, receipt::StreamedSHA256{answerDigest});
  return sign(h, std::move(rec));
}

std::optional<base::Time> MeteringProxy::Signer::receiptTime(const base::http::Header& h) const {
  auto at = base::ParseRFC3339(h.Get(gateway::kRequestTime));
  if (!at) {
    logger->Warn("request without a valid gateway time; no receipt", {{"request", h.Get(gateway::kRequestID)}});
    return std::nullopt;
  }
  return *at;
}

receipt::Attestation MeteringProxy::Signer::sign(const base::http::Header& h, receipt::Receipt rec) const {
  rec.Tenant = h.Get(gateway::kTenant);
  rec.Attestation = h.Get(gateway::kAttestation);
  if (loaded) return receipt::Attest(*loaded, base::crypto::Ed25519PublicOf(key), rec);
  return receipt::Attest(key, rec);
}

}  // namespace garnock
