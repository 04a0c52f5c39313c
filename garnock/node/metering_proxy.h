// The node's last handler in front of its model engine.
//
// Every gateway request for an assignment passes through one MeteringProxy: requests of a
// data class above the node's clearance are refused, "/v1/e2e" goes to the end-to-end
// endpoint when the node offers one, and the metered requests (chat and text
// completions, embeddings, picture and video generation, with a gateway request ID and a
// ledger configured) are forwarded while the answer streams back piece by piece. Once
// such an answer is complete the proxy signs a receipt over the exact request and answer
// bytes and hands it to the receipt submitter, off the request's path. Everything else
// goes through a plain reverse proxy to the engine.
//
//   auto proxy = garnock::MeteringProxy::New("http://127.0.0.1:19001", nodeKey, engineID, ledger);
//   if (!proxy) ...;
//   (*proxy)->setLedgerClient(ledgerClient);
//   (*proxy)->setSpoolPath("/var/lib/node/node.attestations.spool");
//   (*proxy)->startSubmitter();
//   (*proxy)->setMaxClass(assignment.maxClass);
//   (*proxy)->setE2E(endpoint);        // on a node that takes encrypted requests
//   (*proxy)->setEngineKey([key] { return key->get(); });
//   mux.Handle("/", (*proxy)->handler());
//
// One submitter runs per spool file in a process: proxies built for later assignments on
// the same spool path share the one the first of them started (see startSubmitter).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/reverse_proxy.h"
#include "base/http/url.h"
#include "base/log.h"
#include "receipt/receipt.h"
#include "receipt/submitter.h"

namespace garnock {

class E2EEndpoint;

// The most request bytes a metered request may carry, and the most answer bytes kept for
// counting its tokens.
inline constexpr int64_t kMeteredBodyLimit = int64_t(64) << 20;

class MeteringProxy : public std::enable_shared_from_this<MeteringProxy> {
 public:
  // `engine` is the engine's base address, `key` the node's 64-byte private key, `ledger`
  // the receipt ledger's base address (empty: no receipts). Fails when `engine` does not
  // parse. A ledger address that does not parse is logged once here; its receipts are
  // then dropped by the submitter.
  static base::Result<std::shared_ptr<MeteringProxy>> New(std::string_view engine, std::string_view key,
                                                          std::string_view engineName, std::string_view ledger,
                                                          base::log::Logger* logger = nullptr);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // A handler that keeps the proxy alive.
  base::http::Handler handler();

  // Set by the node role before serving.
  void setLedgerClient(std::shared_ptr<base::http::Client> c) { ledgerClient_ = std::move(c); }
  void setSpoolPath(std::string path) { spoolPath_ = std::move(path); }
  void setMaxClass(std::string maxClass) { maxClass_ = std::move(maxClass); }
  void setE2E(std::shared_ptr<E2EEndpoint> e2e) { e2e_ = std::move(e2e); }
  // Where the engine's current access key is read for each request; every request to the
  // engine then carries it in place of any credentials of the caller's.
  void setEngineKey(std::function<std::string()> key) { engineKey_ = std::move(key); }
  // Hands the proxy a submitter that is already in use, instead of one of its own.
  void setSubmitter(std::shared_ptr<receipt::Submitter> sub) { sub_ = std::move(sub); }

  // Starts the receipt submitter once; nothing without a ledger. Without a submitter
  // handed in, the process's one for the spool path is used, created and started on first
  // need (it reloads and sends what the spool holds).
  void startSubmitter();

  const std::string& nodeID() const { return nodeID_; }
  const std::string& ledger() const { return ledger_; }
  std::shared_ptr<receipt::Submitter> submitter() const { return sub_; }

 private:
  MeteringProxy() = default;

  bool metered(const base::http::Request& r) const;
  void serveMetered(base::http::ResponseWriter& w, base::http::Request& r);
  // Reads the engine's answer in pieces of `pieceSize` bytes, keeps the first 64 MiB (and
  // one piece more) in `captured` for counting tokens, and hands each piece to
  // `forward`. True once the answer has ended whole; false when `forward` fails or the
  // engine's answer breaks off, which aborts the caller's answer so it is seen cut short.
  static bool relayAnswer(base::http::ClientResponse& resp, base::http::ResponseWriter& w, size_t pieceSize,
                          std::string& captured, const std::function<bool(std::string_view)>& forward);
  // Puts the engine's access key into a request to it, when there is one.
  void withEngineKey(base::http::Header& h) const;
  // The end-to-end road (e2e_serve.cc).
  void serveE2E(base::http::ResponseWriter& w, base::http::Request& r);

  // What builds and signs receipts, shared with the submitter's task, which builds them
  // after the answers are out and may outlive the proxy; it holds no proxy, so the last
  // hold on a proxy is never dropped on that task.
  struct Signer {
    std::string key, nodeID, engineName;
    base::log::Logger* logger;
    std::optional<base::crypto::Ed25519Signer> loaded;  // `key` made ready once; none for a bad key
    // The signed receipt of a metered answer, from the bounded copy of the answer and the
    // SHA-256 of all of it; none without a valid gateway time.
    std::optional<receipt::Attestation> attest(const base::http::Header& h, const std::string& request,
                                               const std::string& answer, const std::string& answerDigest) const;
    std::optional<receipt::Attestation> attestSealed(const base::http::Header& h, const std::string& model,
                                                     const std::string& envelope, int64_t in, int64_t out,
                                                     const std::string& framesDigest) const;
    // The gateway's time of the request, or none (and the warning) when it has no valid one.
    std::optional<base::Time> receiptTime(const base::http::Header& h) const;
    // Signs the receipt with the gateway's tenant and attestation.
    receipt::Attestation sign(const base::http::Header& h, receipt::Receipt rec) const;
  };

  base::http::URL engine_;
  std::string engineText_;
  std::string key_;
  std::string nodeID_;
  std::string engineName_;
  std::string ledger_;
  std::shared_ptr<base::http::Client> client_;
  std::shared_ptr<base::http::Client> ledgerClient_;
  std::shared_ptr<receipt::Submitter> sub_;
  std::once_flag subOnce_;
  std::string spoolPath_;
  std::optional<base::http::ReverseProxy> rp_;
  std::string maxClass_;
  std::shared_ptr<E2EEndpoint> e2e_;
  base::log::Logger* logger_ = nullptr;
  std::shared_ptr<const Signer> signer_;
  std::function<std::string()> engineKey_;
};

}  // namespace garnock
