// A client registry signed with a throw-away key and served by a loopback HTTPS file
// host, for tests that install pinned builds without the release keys.
//
//   standin::FileServer files({.tls = true});
//   auto reg = client::testing::SignedRegistry(files, {{"serial", 1}, {"runtimes", ...}}, data);
//   ASSERT_TRUE(reg->Refresh(base::Background()));
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "client/registry/registry.h"
#include "testing/fileserver/fileserver.h"

namespace client::testing {

// A client that trusts the file host's authority.
inline std::shared_ptr<base::http::Client> TrustingFiles(const standin::FileServer& files) {
  base::http::ClientOptions o;
  o.tls = base::http::TLSClientConfig{};
  o.tls->rootsPEM = files.caPEM();
  return std::make_shared<base::http::Client>(o);
}

// Publishes `registry` at "/file/registry", signed, and a store that reads it through a
// client trusting the host.
inline std::shared_ptr<RegistryStore> SignedRegistry(standin::FileServer& files, const nlohmann::json& registry,
                                                     const std::string& dataDir) {
  const std::string key = base::crypto::Ed25519GenerateKey();
  const std::string body = registry.dump();
  files.put("registry", nlohmann::json{{"registry", base::Base64Encode(body)},
                                       {"signature", base::Base64Encode(*base::crypto::Ed25519Sign(key, body))}}
                            .dump());
  auto reg =
      NewRegistryStore({files.url("/file/registry")}, base::Base64Encode(base::crypto::Ed25519PublicOf(key)), dataDir);
  reg->Transport = [http = TrustingFiles(files)](const base::Context& ctx, base::http::ClientRequest r) {
    return http->Do(ctx, std::move(r));
  };
  return reg;
}

}  // namespace client::testing
