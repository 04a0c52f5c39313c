// Helpers shared by the base/http tests: a raw TCP client for checking bytes on the wire,
// and a throw-away certificate authority for TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/x509.h"
#include "base/http/tls.h"

namespace base::http::testing {

// A blocking TCP connection to 127.0.0.1, from `from` (another loopback address, so that
// the server sees another peer) when given.
class RawConn {
 public:
  explicit RawConn(uint16_t port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != nullptr) {
      inet_pton(AF_INET, from, &a.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }
  // Reads until `until` appears (then returns everything read so far) or the peer closes.
  std::string ReadUntil(std::string_view until) {
    while (buf_.find(until) == std::string::npos) {
      if (!fill()) break;
    }
    size_t at = buf_.find(until);
    size_t end = at == std::string::npos ? buf_.size() : at + until.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    while (fill()) {
    }
    return std::exchange(buf_, "");
  }
  // True when the peer closed (read gives end of file or an error).
  bool Closed() {
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    if (n == 1) buf_.push_back(c);
    return n <= 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

struct TestCert {
  std::string key;
  crypto::Certificate cert;
  std::shared_ptr<const TLSCertificate> tls;
};

inline crypto::Certificate mustIssue(const crypto::CertificateTemplate& t, std::string_view pub,
                                     const crypto::Certificate* issuer, std::string_view signer) {
  auto c = crypto::CreateCertificate(t, pub, issuer, signer);
  if (!c) abort();
  return *c;
}

// A CA and leaf certificates under it.
class TestCA {
 public:
  TestCA() {
    key_ = crypto::Ed25519GenerateKey();
    crypto::CertificateTemplate t;
    t.serialNumber = "\x01";
    t.commonName = "test CA";
    t.notBefore = SystemClock().Now() - kHour;
    t.notAfter = SystemClock().Now() + kHour * 24;
    t.isCA = true;
    t.maxPathLen = 0;
    t.keyUsage = crypto::kKeyUsageCertSign;
    cert_.emplace(mustIssue(t, crypto::Ed25519PublicOf(key_), nullptr, key_));
  }
  TestCert Issue(std::string_view name) const {
    TestCert out{crypto::Ed25519GenerateKey(), *cert_, nullptr};
    crypto::CertificateTemplate t;
    t.serialNumber = crypto::RandomBytes(8);
    t.serialNumber[0] &= 0x7f;
    t.commonName = std::string(name);
    t.notBefore = SystemClock().Now() - kMinute;
    t.notAfter = SystemClock().Now() + kHour;
    t.keyUsage = crypto::kKeyUsageDigitalSignature;
    t.extKeyUsage = {crypto::ExtKeyUsage::ServerAuth, crypto::ExtKeyUsage::ClientAuth};
    t.uris = {"test://" + std::string(name)};
    out.cert = mustIssue(t, crypto::Ed25519PublicOf(out.key), &*cert_, key_);
    auto tls = TLSCertificate::New({out.cert.der()}, out.key);
    if (!tls) abort();
    out.tls = *tls;
    return out;
  }
  const crypto::Certificate& cert() const { return *cert_; }

  // A peer check that accepts chains under this CA.
  PeerCheck Check(crypto::ExtKeyUsage usage) const {
    crypto::CertPool pool;
    pool.Add(*cert_);
    return [pool, usage](const std::vector<std::string>& chain) -> Result<void> {
      if (chain.empty()) return base::Error("no certificate");
      auto leaf = crypto::Certificate::Parse(chain[0]);
      if (!leaf) return leaf.error();
      crypto::VerifyOptions opts;
      opts.roots = &pool;
      opts.usage = usage;
      return crypto::VerifyChain(*leaf, opts);
    };
  }

 private:
  std::string key_;
  std::optional<crypto::Certificate> cert_;
};

}  // namespace base::http::testing
