// Opening the verifier's listener: the service is bound before it is announced, so the
// "verifier ready" line names the address in use (its port too, after port 0) and the
// entry an operator adds to the controllers' -attest-verifiers.
//
//   auto srv = garnock::listenVerifier(service, ":18600");
//   ...until an interrupt...
//   (void)(*srv)->Shutdown(base::kSecond * 5);
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/server.h"
#include "garnock/verifier/service.h"

namespace garnock {

// "<id>=<64 hex digits of the public key>".
std::string controllerFlag(const VerifierService& v);
// Serves v's handler on `listen` with a 10-second limit for request headers, and logs
// "verifier ready".
base::Result<std::unique_ptr<base::http::Server>> listenVerifier(const VerifierService& v, const std::string& listen);

}  // namespace garnock
