// h3_client: one HTTP/3 request over QUIC, as a gateway would make it over a punched path.
//
//   h3_client -addr 127.0.0.1:4433 -cert gw.pem -key gw.key -ca ca.pem -path /v1/models
//   h3_client -addr ... -method POST -data '{"x":1}' -header "Content-Type: application/json"
//
// It prints "status <code>", the answer's fields as "name: value", an empty line, then the
// body as its pieces arrive (each written and flushed at once). Without -cert it presents
// no client certificate; with -ca the server's chain is checked against that CA. A failure
// prints "h3_client: <error>" on stderr and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "pki/identity.h"
#include "relay/quic/quic.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("h3_client", base::flag::ErrorPolicy::kExitOnError);
  auto& addr = fs.String("addr", "", "server `host:port` (UDP)");
  auto& certFile = fs.String("cert", "", "client certificate `file` (PEM); none: no certificate");
  auto& keyFile = fs.String("key", "", "client private key `file` (64 bytes)");
  auto& caFile = fs.String("ca", "", "CA `file` the server's chain must lead to; none: not checked");
  auto& method = fs.String("method", "GET", "request method");
  auto& path = fs.String("path", "/", "request path");
  auto& data = fs.String("data", "", "request body");
  auto& header = fs.String("header", "", "one request field, \"Name: value\"");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  auto fail = [](const std::string& m) {
    std::fprintf(stderr, "h3_client: %s\n", m.c_str());
    return 1;
  };

  relay::quic::ClientOptions o;
  if (!certFile.empty()) {
    auto cert = base::fs::ReadFile(certFile);
    auto key = base::fs::ReadFile(keyFile);
    auto ca = base::fs::ReadFile(caFile.empty() ? certFile : caFile);
    if (!cert || !key || !ca) return fail("cannot read -cert, -key or -ca");
    auto id = pki::NewIdentity(*key, *cert, *ca);
    if (!id) return fail(id.error().message());
    o.certificate = relay::quic::CertKey{(*id)->Cert()->tls->chain(), (*id)->Key()};
    if (!caFile.empty()) {
      o.verifyPeer = [id = *id](const std::vector<std::string>& chain) -> base::Result<void> {
        auto p = id->checkPeer(chain, base::crypto::ExtKeyUsage::ServerAuth);
        if (!p) return p.error();
        return base::Ok();
      };
    }
  }
  auto c = relay::quic::Client::Dial(addr, o);
  if (!c) return fail(c.error().message());
  std::vector<std::pair<std::string, std::string>> fields;
  if (auto colon = header.find(':'); colon != std::string::npos) {
    size_t v = header.find_first_not_of(' ', colon + 1);
    fields.emplace_back(header.substr(0, colon), v == std::string::npos ? "" : header.substr(v));
  }
  bool headPrinted = false;
  auto printHead = [&](const relay::quic::ClientResponse& r) {
    if (headPrinted) return;
    headPrinted = true;
    std::printf("status %d\n", r.status);
    for (const auto& [k, v] : r.header) std::printf("%s: %s\n", k.c_str(), v.c_str());
    std::printf("\n");
    std::fflush(stdout);
  };
  auto resp = (*c)->Do(
      method, path, fields, data,
      [&](std::string_view piece) {
        std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::fflush(stdout);
      },
      printHead);
  if (!resp) return fail(resp.error().message());
  printHead(*resp);
  return 0;
}
