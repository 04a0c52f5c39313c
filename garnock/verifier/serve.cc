/*
 * Binds the HTTP server for a verifier and logs its address with the flag entry that carries its
 * public key.
 */
#include "garnock/verifier/serve.h"

#include "base/encoding.h"
#include "base/log.h"

namespace garnock {
namespace {

constexpr base::Duration kHeaderLimit = base::kSecond * 10;

}  // namespace

std::string controllerFlag(const VerifierService& v) {
  // The last 32 bytes of a 64-byte Ed25519 private key are the public key; with another length
  // nothing follows the equals sign.
  return v.ID + "=" + base::HexEncode(v.Key.size() == 64 ? v.Key.substr(32) : std::string());
}

base::Result<std::unique_ptr<base::http::Server>> listenVerifier(const VerifierService& v, const std::string& listen) {
  auto srv = std::make_unique<base::http::Server>(v.Handler(), base::http::ServerOptions{.headerTimeout = kHeaderLimit});
  if (auto ok = srv->Listen(listen); !ok) return ok.error();
  base::log::Info("verifier ready", {{"id", v.ID}, {"listen", srv->address()}, {"controller_flag", controllerFlag(v)}});
  return srv;
}

}  // namespace garnock
