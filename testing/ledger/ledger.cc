#include "testing/ledger/ledger.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/http/mux.h"

namespace standin::ledger {

struct Ledger::State {
  std::mutex mu;
  Options o;
  std::vector<std::string> received;
  int64_t posts = 0;
  int inFlight = 0;
  int maxInFlight = 0;
};

Ledger::Ledger(Options o) : s_(std::make_shared<State>()) { s_->o = o; }

base::http::Handler Ledger::handler() {
  auto s = s_;
  base::http::Mux mux;
  mux.Handle("POST /v1/attestations", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    base::Duration hold;
    int status = 200;
    {
      std::lock_guard lock(s->mu);
      ++s->posts;
      s->maxInFlight = std::max(s->maxInFlight, ++s->inFlight);
      hold = s->o.hold;
      if (s->o.failCount > 0) {
        --s->o.failCount;
        status = s->o.failStatus;
      }
    }
    if (hold > base::Duration()) std::this_thread::sleep_for(hold.chrono());
    {
      std::lock_guard lock(s->mu);
      --s->inFlight;
      if (!body || !nlohmann::json::accept(*body)) status = 400;
      if (status < 300) s->received.push_back(*body);
    }
    if (status < 300) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write("{\"ok\":true}\n");
      return;
    }
    base::http::WriteError(w, "stand-in ledger answers " + std::to_string(status), status);
  });
  mux.Handle("POST /standin/fail", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 16);
    auto j = nlohmann::json::parse(body ? *body : std::string(), nullptr, false);
    if (!j.is_object() || !j.value("status", 0) || j.value("count", -1) < 0) {
      return base::http::WriteError(w, "want {\"status\":S,\"count\":N}", 400);
    }
    std::lock_guard lock(s->mu);
    s->o.failStatus = j["status"].get<int>();
    s->o.failCount = j["count"].get<int>();
    w.WriteHeader(204);
  });
  mux.Handle("GET /standin/received", [s](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json out;
    {
      std::lock_guard lock(s->mu);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& b : s->received) list.push_back(nlohmann::ordered_json::parse(b));
      out = {{"received", list}, {"posts", s->posts}, {"max_in_flight", s->maxInFlight}};
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  return mux;
}

namespace {

std::vector<std::string> certificatesOf(std::string_view pem) {
  std::vector<std::string> out;
  while (auto block = base::crypto::PEMDecode(pem)) {
    if (block->type == "CERTIFICATE") out.push_back(block->bytes);
  }
  return out;
}

}  // namespace

base::Result<base::http::TLSServerConfig> MutualTLS(std::string_view certPEM, std::string_view key,
                                                    std::string_view rootsPEM) {
  auto cert = base::http::TLSCertificate::New(certificatesOf(certPEM), key);
  if (!cert) return cert.error().wrap("ledger certificate");
  base::crypto::CertPool pool;
  for (const auto& der : certificatesOf(rootsPEM)) {
    auto c = base::crypto::Certificate::Parse(der);
    if (!c) return c.error().wrap("ledger trust bundle");
    pool.Add(*c);
  }
  if (pool.empty()) return base::Error("ledger trust bundle: no certificate");
  base::http::TLSServerConfig tls;
  tls.certificate = [c = *cert] { return c; };
  tls.clientAuth = base::http::ClientAuth::Require;
  tls.verifyPeer = [pool](const std::vector<std::string>& chain) -> base::Result<void> {
    if (chain.empty()) return base::Error("ledger: no client certificate");
    auto leaf = base::crypto::Certificate::Parse(chain[0]);
    if (!leaf) return leaf.error();
    base::crypto::VerifyOptions opts;
    opts.roots = &pool;
    for (size_t i = 1; i < chain.size(); ++i) {
      if (auto c = base::crypto::Certificate::Parse(chain[i])) opts.intermediates.push_back(*c);
    }
    opts.usage = base::crypto::ExtKeyUsage::ClientAuth;
    return base::crypto::VerifyChain(*leaf, opts);
  };
  return tls;
}

}  // namespace standin::ledger
