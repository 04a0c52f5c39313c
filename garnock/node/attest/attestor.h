// The node attestor: a node inside a confidential VM proves itself to the controller again
// and again while it serves. Each attempt takes a fresh nonce from the controller, gathers
// GPU evidence (the operator's command) and CPU evidence (the kernel's configfs-tsm report)
// bound to it, has every verifier appraise and sign, and files the token with the
// controller. With an end-to-end KEM every attempt also makes a new key, commits to it in
// the evidence, and hands it to OnKey once the controller has accepted the token.
//
//   garnock::NodeAttestor a{.NodeID = id, .Controller = url, .Verifiers = {"http://v1:18600"},
//                           .Client = mtls, .Plain = plain,
//                           .GPU = garnock::CommandGPUEvidence("/opt/gpu-attest"),
//                           .CPU = garnock::TSMEvidence("/sys/kernel/config/tsm/report")};
//   std::thread t([&] { a.Loop(ctx); });   // until ctx ends
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "attestation/evidence.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "e2e/keys.h"

namespace base::http {
class Client;
struct ClientRequest;
}  // namespace base::http

namespace garnock {

// The folder of configfs-tsm report entries on a confidential VM.
inline constexpr char kDefaultTSMFolder[] = "/sys/kernel/config/tsm/report";

// Receives the private and public key, the record reference and the validity end after the
// controller accepted a token that commits to the key.
using attestKeyFunc = std::function<void(e2e::PrivateKey, e2e::PublicKey, std::string ref, base::Time until)>;

struct NodeAttestor {
  std::string NodeID{};
  std::string Controller{};                      // the controller's base address
  std::vector<std::string> Verifiers{};          // base addresses, asked in this order
  std::shared_ptr<base::http::Client> Client{};  // the node's mutual-TLS client, for the controller
  std::shared_ptr<base::http::Client> Plain{};   // for the verifiers
  attestation::GPUEvidence GPU{};
  attestation::CPUEvidence CPU{};
  base::Duration TTL{};                             // wanted validity; 0 or less: 1 hour
  uint16_t E2EKEM = 0;                              // 0: no end-to-end key
  attestKeyFunc OnKey{};                            // may be empty
  const base::Clock* Clock = &base::SystemClock();  // the waits of Loop

  // One complete attestation: the record reference and the validity end.
  base::Result<std::pair<std::string, base::Time>> Once(const base::Context& ctx) const;
  // Attests until ctx ends: again after a third of the time left (at least 60 seconds),
  // or 60 seconds after a failure.
  void Loop(const base::Context& ctx) const;
};

using attestAttempt = std::function<base::Result<std::pair<std::string, base::Time>>(const base::Context&)>;
// Loop's pacing around any attempt.
void attestLoop(const base::Context& ctx, const base::Clock& clock, const attestAttempt& once);

// GPU evidence from `command` run by "sh -c" with the GPU nonce in $DUVRA_GPU_NONCE, for at
// most 60 seconds; its standard output, trimmed, is the "nvidia-gpu" blob.
attestation::GPUEvidence CommandGPUEvidence(std::string command);

// What the CPU provider does to the configfs-tsm folder, so that a test can stand in for
// the kernel, which writes "outblob" (and "auxblob", "provider") when it is read.
class tsmFiles {
 public:
  virtual ~tsmFiles() = default;
  // Creates the entry folder, owner-only.
  virtual base::Result<void> makeEntry(const std::string& dir) = 0;
  // Writes the report data to the entry's "inblob", owner-only.
  virtual base::Result<void> writeInblob(const std::string& path, std::string_view data) = 0;
  virtual base::Result<std::string> read(const std::string& path) = 0;
  // Removes the entry. configfs deletes the entry's files with it and refuses to delete
  // them one by one, so this is one rmdir.
  virtual void removeEntry(const std::string& dir) = 0;
};
// The kernel's configfs.
std::shared_ptr<tsmFiles> configfsTSM();

// CPU evidence from a configfs-tsm report entry made in `folder` for each call: an SEV-SNP
// report with the host's certificates, or a TDX quote.
attestation::CPUEvidence TSMEvidence(std::string folder);
attestation::CPUEvidence tsmEvidenceOn(std::string folder, std::shared_ptr<tsmFiles> files);

// The VCEK and ASK certificates (PEM; the ASK empty when absent) from the certificate table
// an SEV-SNP host hands its guest.
base::Result<std::pair<std::string, std::string>> snpCertsFromTable(std::string_view table);

// One exchange with the controller or a verifier: below 300 the body (at most 4 MiB) is
// the answer; otherwise "403 Forbidden: <the start of the body>".
base::Result<std::string> attestDo(const base::Context& ctx, base::http::Client& client,
                                   base::http::ClientRequest request);
base::Result<std::string> attestSend(const base::Context& ctx, base::http::Client& client, const std::string& method,
                                     const std::string& url, const nlohmann::ordered_json* body);

template <typename T>
base::Result<void> attestGet(const base::Context& ctx, base::http::Client& client, const std::string& url, T& out) {
  auto body = attestSend(ctx, client, "GET", url, nullptr);
  if (!body) return body.error();
  return base::json::Decode(*body, out);
}

template <typename T>
base::Result<void> attestPost(const base::Context& ctx, base::http::Client& client, const std::string& url,
                              const nlohmann::ordered_json& in, T& out) {
  auto body = attestSend(ctx, client, "POST", url, &in);
  if (!body) return body.error();
  return base::json::Decode(*body, out);
}

}  // namespace garnock
