// The metering proxy's end-to-end road: "/v1/e2e" opens an envelope sealed to one of the
// node's attested keys, has the engine answer the plaintext, and streams the answer back
// sealed frame by frame, the token counts in the trailer "X-Duvra-Usage". Its receipt
// hashes only the encrypted bytes, so the plaintext never leaves the machine.
#include <array>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/json.h"
#include "e2e/envelope.h"
#include "garnock/node/cap_answer.h"
#include "garnock/node/e2e_endpoint.h"
#include "garnock/records/gateway_contract.h"
#include "garnock/node/metering_proxy.h"
#include "receipt/receipt.h"

namespace garnock {
namespace {

// An envelope's largest body: the largest ciphertext, base64 in JSON, with room to spare.
constexpr int64_t kEnvelopeLimit = 16781312;
// Plaintext sealed into one frame, so a token stream stays a stream.
constexpr size_t kFramePiece = 16384;
constexpr std::array<std::string_view, 3> kE2EPaths = {"/v1/chat/completions", "/v1/completions", "/v1/embeddings"};

bool allowedPath(std::string_view path) {
  for (auto p : kE2EPaths) {
    if (p == path) return true;
  }
  return false;
}

}  // namespace

void MeteringProxy::serveE2E(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.method() != "POST") return base::http::WriteError(w, "POST only", 405);
  const std::string model = r.header().Get(gateway::kE2EModel);
  const std::string path = r.header().Get(gateway::kE2EPathHeader);
  if (!allowedPath(path)) return base::http::WriteError(w, "path not allowed for encrypted requests", 400);
  auto body = r.ReadBody(kEnvelopeLimit);
  if (!body) {
    if (body.error().is(base::http::ErrBodyTooLarge)) base::http::WriteError(w, "request too large", 413);
    return;  // otherwise the caller is gone
  }
  e2e::Envelope env;
  if (auto ok = base::json::Decode(*body, env); !ok) return base::http::WriteError(w, "bad envelope", 400);
  auto key = e2e_->keyFor(env.Ref);
  if (!key) return base::http::WriteError(w, "unknown or expired attestation reference", 409);
  // Recorded before any decryption: an envelope that fails to open cannot be tried again.
  switch (e2e_->firstUse(e2e::EncID(env), *key)) {
    case FirstUse::kFirst: break;
    case FirstUse::kReplayed: return base::http::WriteError(w, "replayed request", 409);
    case FirstUse::kFull: return base::http::WriteError(w, "too many encrypted requests; try again", 503);
  }
  auto opened = key->priv.OpenRequest(model, path, env);
  if (!opened) return base::http::WriteError(w, "cannot decrypt", 400);

  auto capped = capAnswer(opened->body, r.header().Get(gateway::kE2EMaxTokens));
  if (!capped) return base::http::WriteError(w, "request cannot be held to the answer cap", 400);

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = engineText_ + path;
  req.header.Set("Content-Type", "application/json");
  withEngineKey(req.header);
  req.body = std::move(*capped);
  req.contentLength = static_cast<int64_t>(req.body.size());
  auto resp = client_->Do(r.context(), std::move(req));
  if (!resp) return base::http::WriteError(w, "engine unavailable", 503);
  if (resp->status() != 200) {
    return base::http::WriteError(w, "engine returned " + std::to_string(resp->status()), 502);
  }
  w.header().Set("Content-Type", "application/duvra-e2e");
  w.DeclareTrailer(gateway::kE2EUsage);
  w.WriteHeader(200);

  // The receipt covers the frames exactly as sent, hashed on the way; only the plaintext
  // kept for counting tokens is bounded.
  base::crypto::SHA256Stream frames;
  std::string captured;
  const auto send = [&](std::string_view piece, bool final) {
    auto frame = opened->sealer.Seal(piece, final);
    if (!frame || !w.Write(*frame) || !w.Flush()) return false;
    frames.Write(*frame);
    return true;
  };
  if (!relayAnswer(*resp, w, kFramePiece, captured, [&](std::string_view piece) { return send(piece, false); })) {
    return;
  }
  if (!send("", true)) return;
  const receipt::TokenCounts counts = receipt::Usage(captured);
  w.SetTrailer(gateway::kE2EUsage, fmt::format("{},{}", counts.input, counts.output));

  if (!ledger_.empty() && !r.header().Get("X-Request-ID").empty()) {
    startSubmitter();
    sub_->SubmitLater([signer = signer_, h = r.header(), model, envelope = std::move(*body), in = counts.input,
                       out = counts.output, digest = frames.Sum()] {
      return signer->attestSealed(h, model, envelope, in, out, digest);
    });
  }
  logger_->Debug("encrypted request served", {{"ref", env.Ref}, {"in", counts.input}, {"out", counts.output}});
}

std::optional<receipt::Attestation> MeteringProxy::Signer::attestSealed(const base::http::Header& h,
                                                                        const std::string& model,
                                                                        const std::string& envelope, int64_t in,
                                                                        int64_t out,
                                                                        const std::string& framesDigest) const {
  auto at = receiptTime(h);
  if (!at) return std::nullopt;
  return sign(h, receipt::ObserveSealed(h.Get("X-Request-ID"), *at, model, engineName, h.Get("X-Data-Class"), nodeID,
                                   h.Get("X-Gateway-ID"), envelope, receipt::StreamedSHA256{framesDigest}, in, out));
}

}  // namespace garnock
