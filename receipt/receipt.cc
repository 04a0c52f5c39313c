/*
 * Turns a request, its answer and the serving identities into a signed record. Both forms of
 * Observe and ObserveSealed go through one builder that hashes the bytes and copies the fields;
 * Attest signs the record's Canonical text, and Verify rebuilds that text from the fields. A
 * change to the names, order or omission rules in ToJSON therefore breaks signatures made before
 * it. Usage supplies the token counts for answers that are readable here.
 */
#include "receipt/receipt.h"

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace receipt {

// ordered_json keeps insertion order, so the order of these assignments is part of the signed
// bytes.
nlohmann::ordered_json Receipt::ToJSON() const {
  nlohmann::ordered_json o;
  o["request_id"] = RequestID;
  o["request_hash"] = RequestHash;
  o["response_hash"] = ResponseHash;
  o["model"] = Model;
  o["engine"] = Engine;
  o["data_class"] = DataClass;
  o["node_id"] = NodeID;
  o["gateway_id"] = GatewayID;
  // Left out rather than written as "", so a receipt without it keeps the bytes it would have if
  // the field did not exist. An empty DataClass, by contrast, is still written.
  if (!Attestation.empty()) o["attestation"] = Attestation;
  if (!ProofHash.empty()) o["proof_hash"] = ProofHash;
  o["input_tokens"] = InputTokens;
  o["output_tokens"] = OutputTokens;
  o["time"] = Time;
  if (!Tenant.empty()) o["tenant"] = Tenant;
  return o;
}

void Receipt::ReadJSON(const base::json::Reader& r) {
  r.get("request_id", RequestID);
  r.get("request_hash", RequestHash);
  r.get("response_hash", ResponseHash);
  r.get("model", Model);
  r.get("engine", Engine);
  r.get("data_class", DataClass);
  r.get("node_id", NodeID);
  r.get("gateway_id", GatewayID);
  r.get("attestation", Attestation);
  r.get("proof_hash", ProofHash);
  r.get("input_tokens", InputTokens);
  r.get("output_tokens", OutputTokens);
  r.get("time", Time);
  r.get("tenant", Tenant);
}

std::string Receipt::Canonical() const { return base::json::Canonical(ToJSON()); }

nlohmann::ordered_json Attestation::ToJSON() const {
  nlohmann::ordered_json o;
  o["receipt"] = receipt.ToJSON();
  // Raw key and signature bytes need not be valid UTF-8, so both pass through base::json::Bytes
  // and are read back with getBytes.
  o["public_key"] = base::json::Bytes(PublicKey);
  o["signature"] = base::json::Bytes(Signature);
  return o;
}

void Attestation::ReadJSON(const base::json::Reader& r) {
  r.get("receipt", receipt);
  r.getBytes("public_key", PublicKey);
  r.getBytes("signature", Signature);
}

std::string Hash(std::string_view bytes) { return base::HexEncode(base::crypto::SHA256(bytes)); }

Attestation Attest(const base::crypto::Ed25519Signer& signer, std::string_view publicKey, const Receipt& r) {
  Attestation a;
  a.receipt = r;
  a.PublicKey = std::string(publicKey);
  // A signing error becomes an empty Signature, the same outcome as the overload below gives for a
  // key it cannot load.
  a.Signature = signer.Sign(r.Canonical()).value_or("");
  return a;
}

Attestation Attest(std::string_view privateKey, const Receipt& r) {
  const std::string_view publicKey = base::crypto::Ed25519PublicOf(privateKey);
  if (auto signer = base::crypto::Ed25519Signer::New(privateKey)) return Attest(*signer, publicKey, r);
  // A key of another length is the caller's mistake; the signature is then left empty
  // and the ledger refuses the receipt rather than the node crashing.
  Attestation a;
  a.receipt = r;
  a.PublicKey = std::string(publicKey);
  return a;
}

bool Verify(const Attestation& a) {
  // The signed text is rebuilt from the fields, so spacing in the received JSON does not matter,
  // while a changed count does.
  return base::crypto::Ed25519Verify(a.PublicKey, a.receipt.Canonical(), a.Signature);
}

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The counts of one JSON object's "usage" member; not found when the object does not
// decode, has no usage, or its usage has no prompt count.
TokenCounts usageOfObject(std::string_view text) {
  // The optionals tell an absent count from a reported zero: a prompt count of 0 is found, a usage
  // with only a completion count is not.
  struct UsageRecord {
    std::optional<int64_t> prompt, completion;
    void ReadJSON(const base::json::Reader& r) {
      r.get("prompt_tokens", prompt);
      r.get("completion_tokens", completion);
    }
  };
  struct Answer {
    std::optional<UsageRecord> usage;
    void ReadJSON(const base::json::Reader& r) { r.get("usage", usage); }
  };
  Answer answer;
  if (!base::json::Decode(text, answer) || !answer.usage || !answer.usage->prompt) return {};
  return {*answer.usage->prompt, answer.usage->completion.value_or(0), true};
}

}  // namespace

TokenCounts Usage(std::string_view answer) {
  std::string_view trimmed = trim(answer);
  // A body that opens with a brace is taken as one JSON document; if that yields no counts, no
  // event scan follows.
  if (trimmed.starts_with('{')) return usageOfObject(trimmed);
  // The last event with counts wins, and engines send them at the end of the stream: read
  // from the end, so a long stream costs a parse of its last events instead of all of them.
  size_t end = answer.size();  // one past the line's last byte
  for (;;) {
    // For "ab\ncd" the first pass finds the feed at 2 and reads "cd", the second reads "ab" and
    // stops. When the text begins with a line feed, end reaches 0; without the check, end - 1
    // would wrap round, rfind would search the whole text again and the loop would not finish.
    const size_t newline = end == 0 ? std::string_view::npos : answer.rfind('\n', end - 1);
    const size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = trim(answer.substr(start, end - start));
    if (line.starts_with("data:")) {
      std::string_view payload = trim(line.substr(5));
      // Markers such as [DONE] are passed over without a parse.
      if (payload.starts_with('{')) {
        // An event without a prompt count does not stop the search, and its completion count is
        // not merged into the older event that is then used.
        if (TokenCounts c = usageOfObject(payload); c.found) return c;
      }
    }
    if (newline == std::string_view::npos) return {};
    end = newline;
  }
}

namespace {

Receipt observed(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                 std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                 std::string_view request, std::string_view answer, int64_t in, int64_t out) {
  // Tenant, Attestation and ProofHash stay empty here. A caller that wants one of them covered by
  // the signature sets it before Attest.
  Receipt r;
  r.RequestID = requestID;
  r.RequestHash = Hash(request);
  r.ResponseHash = Hash(answer);
  r.Model = model;
  r.Engine = engine;
  r.DataClass = dataClass;
  r.NodeID = nodeID;
  r.GatewayID = gatewayID;
  r.InputTokens = in;
  r.OutputTokens = out;
  r.Time = at;
  return r;
}

}  // namespace

Receipt Observe(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                std::string_view request, std::string_view answer) {
  TokenCounts c = Usage(answer);
  return observed(requestID, at, model, engine, dataClass, nodeID, gatewayID, request, answer, c.input, c.output);
}

Receipt Observe(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                std::string_view request, std::string_view answerCopy, const StreamedSHA256& answer) {
  // For a stream, the kept copy must still include an event with the counts; otherwise both are 0.
  TokenCounts c = Usage(answerCopy);
  Receipt r = observed(requestID, at, model, engine, dataClass, nodeID, gatewayID, request, "", c.input, c.output);
  // Replaces the hash of the empty placeholder passed above. The digest is raw bytes, so hex
  // encoding it gives the same text as Hash over the full answer.
  r.ResponseHash = base::HexEncode(answer.digest);
  return r;
}

Receipt ObserveSealed(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                      std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                      std::string_view sealedRequest, std::string_view sealedAnswer, int64_t inputTokens,
                      int64_t outputTokens) {
  // Usage is not called, since encrypted bytes have no readable counts.
  return observed(requestID, at, model, engine, dataClass, nodeID, gatewayID, sealedRequest, sealedAnswer,
                  inputTokens, outputTokens);
}

Receipt ObserveSealed(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                      std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                      std::string_view sealedRequest, const StreamedSHA256& sealedAnswer, int64_t inputTokens,
                      int64_t outputTokens) {
  Receipt r = observed(requestID, at, model, engine, dataClass, nodeID, gatewayID, sealedRequest, "", inputTokens,
                       outputTokens);
  r.ResponseHash = base::HexEncode(sealedAnswer.digest);
  return r;
}

}  // namespace receipt
