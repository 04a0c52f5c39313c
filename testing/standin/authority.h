// A throw-away certificate authority and a server certificate under it, for stand-ins that
// speak HTTPS: the test trusts `caPEM` and the stand-in serves with `tls`.
//
//   auto auth = standin::NewAuthority("file server");
//   base::http::Server srv(handler, {.tls = auth->tls});
//   client: TLSClientConfig{.rootsPEM = auth->caPEM}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/tls.h"

namespace standin {

// The server certificate names `dnsNames` (by default "localhost"), "127.0.0.1" and "::1".
struct Authority {
  std::string caPEM;
  base::http::TLSServerConfig tls;
  // The same server certificate and its key (PKCS #8), for a stand-in in another runtime.
  std::string certPEM, keyPEM;
};
// `name` goes into both certificates' common names, the authority's with a random tag so
// that a client that trusts several stand-ins finds each one's issuer.
base::Result<Authority> NewAuthority(std::string_view name, std::vector<std::string> dnsNames = {"localhost"});

// The server options of a stand-in program started with "-tls": a fresh authority named
// `name`, whose certificate goes to `caOut` (when given) for the test to trust.
base::Result<base::http::TLSServerConfig> NewTLSForProgram(std::string_view name, const std::string& caOut);

}  // namespace standin
