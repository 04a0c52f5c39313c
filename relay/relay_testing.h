// For the relay tests and benchmark: a test CA with a node identity, and relay_standin
// started with relay certificates of that CA, its event lines collected as they come.
//
//   relay::testing::Certs certs;
//   relay::testing::Relay relay(certs, "punch:198.51.100.1:4000");
//   relay.await("offer 1 LISTEN");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/peer.h"
#include "relay/selector.h"
#include "testing/standin/child.h"

namespace relay::testing {

// A test CA, a node identity under it, and relay certificates written for the stand-in.
struct Certs {
  base::fs::TempDir dir;
  std::shared_ptr<const pki::CA> ca = *pki::LoadOrCreateCA(dir.path() + "/ca");
  std::shared_ptr<pki::Identity> node = identity("node");
  std::string caFile = write("ca.pem", ca->PEM);

  std::shared_ptr<pki::Identity> identity(const std::string& role, std::string* keyOut = nullptr) {
    std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = ca->Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour);
    if (!pem) {
      std::fprintf(stderr, "test CA: %s\n", pem.error().message().c_str());
      abort();
    }
    if (keyOut) *keyOut = key;
    return *pki::NewIdentity(key, *pem, ca->PEM);
  }
  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir.path() + "/" + name;
    if (!base::fs::WriteAtomic(path, data)) abort();
    return path;
  }
};

// relay_standin with its event lines collected as they come.
struct Relay {
  standin::Child child;
  std::string id;
  uint16_t gatewayPort = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::thread reader;

  uint16_t sinkPort = 0;

  Relay(Certs& certs, const std::string& script, const std::string& name = "relay",
        std::vector<std::string> extra = {}) {
    std::string key;
    std::string pem = *certs.ca->Issue(base::crypto::Ed25519PublicOf(key = base::crypto::Ed25519GenerateKey()),
                                      "relay", base::kHour);
    id = pki::ID(base::crypto::Ed25519PublicOf(key));
    std::vector<std::string> args = {"-cert", certs.write(name + ".pem", pem), "-key", certs.write(name + ".key", key),
                                     "-ca",   certs.caFile,                    "-script", script};
    args.insert(args.end(), extra.begin(), extra.end());
    child = standin::MustStart(RELAY_STANDIN, args);
    std::string second = line();
    gatewayPort = uint16_t(std::stoi(second.substr(second.find(' ') + 1)));
    std::string third = line();
    sinkPort = uint16_t(std::stoi(third.substr(third.find(' ') + 1)));
    reader = std::thread([this] {
      for (std::string l; !(l = line()).empty();) {
        std::lock_guard lock(mu);
        events.push_back(l);
        cv.notify_all();
      }
    });
  }
  ~Relay() {
    (void)child.process->Kill();
    reader.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(child.port); }
  RelayInfo info() const { return {id, addr()}; }
  std::string line() {
    std::string l;
    char c;
    while (::read(child.process->outputFd(), &c, 1) == 1 && c != '\n') l.push_back(c);
    return l;
  }
  // Waits for an event line, up to 30 s so that a fault fails instead of hanging.
  bool await(const std::string& want, int count = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      int n = 0;
      for (const auto& e : events) n += e == want;
      return n >= count;
    });
  }
  // The event lines that begin with `prefix`, as they stand.
  std::vector<std::string> matching(const std::string& prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Waits until `n` event lines begin with `prefix`, up to 30 s.
  bool awaitPrefix(const std::string& prefix, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t k = 0;
      for (const auto& e : events) k += e.rfind(prefix, 0) == 0;
      return k >= n;
    });
  }
  // A gateway's TCP connection to the relay that has sent `first`.
  int gateway(std::string_view first) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gatewayPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    return fd;
  }
};

inline std::string readSome(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

}  // namespace relay::testing
