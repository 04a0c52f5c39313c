// The tunnels of a pipeline split. The RPC protocol never leaves loopback: a worker's RPC
// server listens on 127.0.0.1 (of a network of its own where the system allows one, so
// that no other local user reaches it), and the head, on this machine or another, reaches
// it through mutual TLS between the two node identities. The worker's tunnel listener may
// therefore face the network: it admits the head's node certificate and nothing else.
//
//   // worker
//   auto l = tcpListener::Listen(tunnel.empty() ? "127.0.0.1:" + std::to_string(port) : tunnel);
//   std::thread([&] { serveTunnel(id, **l, a.Head, {"127.0.0.1:" + std::to_string(port + 1000), net}); });
//   // head
//   auto t = dialTunnelsWithDrop(id, a.RPC);   // t->addrs go to the head's llama-server
//   ...
//   t->close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/tls_conn.h"
#include "base/private_net.h"
#include "base/time.h"
#include "garnock/records/records.h"
#include "pki/identity.h"

namespace garnock {

// Tunnels currently spliced on this node as a worker.
extern std::atomic<int64_t> activeTunnels;

// Where an accepted connection came from, in host byte order.
struct tcpPeer {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// A listening TCP socket whose Accept ends with an error once Close is called (from any
// thread).
class tcpListener {
 public:
  static base::Result<std::unique_ptr<tcpListener>> Listen(const std::string& address);
  ~tcpListener();
  // The next connection, waiting for one.
  base::Result<int> Accept(tcpPeer* from = nullptr);
  // For an event loop that polls fd(): the next connection, kNoneWaiting, or
  // kOutOfDescriptors when the process has no descriptor left to take it with (the
  // connection stays waiting: try again a little later).
  base::Result<int> AcceptReady(tcpPeer* from = nullptr);
  static constexpr int kNoneWaiting = -1, kOutOfDescriptors = -2;
  int fd() const { return fd_; }
  void Close();
  // "127.0.0.1:PORT", the port the system chose when asked for 0.
  const std::string& Addr() const { return addr_; }

 private:
  tcpListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// What a tunnel listener or entrance holds at most, so that strangers who connect and wait
// cost a bounded number of sockets and no thread of their own; past a bound a connection
// is closed at once.
struct tunnelLimits {
  int pending = 64;        // connections whose handshake has not finished
  int pendingPerPeer = 8;  // of those, from one address (worker)
  int tunnels = 8;         // spliced tunnels, two threads each (a head keeps one per worker)
  int dialers = 2;         // threads that dial the worker for an entrance's connections (head)
  // A peer that has sent nothing by then is closed; every handshake ends by the second.
  base::Duration firstByte = base::kSecond * 2;
  base::Duration handshake = base::kSecond * 10;
};

// Where a worker's tunnels end: its RPC server's address, inside the server's private
// network when it has one.
struct tunnelTarget {
  std::string addr;
  std::shared_ptr<const base::PrivateNet> net;
  tunnelTarget(std::string a, std::shared_ptr<const base::PrivateNet> n = nullptr)
      : addr(std::move(a)), net(std::move(n)) {}
  tunnelTarget(const char* a) : addr(a) {}
  // A connection to it, or an error when none opens within `limit`.
  base::Result<int> dial(base::Duration limit) const;
};

// Serves the worker's side until `l` is closed: each connection must complete TLS within
// 10 seconds as the head `headID`'s node certificate, and is then spliced to `target`.
// The handshakes run on the calling thread, each tunnel on threads of its own.
void serveTunnel(const std::shared_ptr<pki::Identity>& id, tcpListener& l, const std::string& headID,
                 const tunnelTarget& target, const tunnelLimits& lim = {});

struct headTunnels {
  std::vector<std::string> addrs;  // one loopback entrance per peer, in peer order
  std::function<void()> close;     // closes every entrance
};

// Opens an entrance per peer; each local connection to one dials TLS to that worker.
base::Result<headTunnels> dialTunnelsWithDrop(const std::shared_ptr<pki::Identity>& id,
                                              const std::vector<RPCPeer>& peers, const tunnelLimits& lim = {});

// Copies bytes both ways until either side ends, then closes both; returns when both
// copies have ended.
void splice(base::http::TLSConn& tls, int fd);

// Whether a TCP connection to `address` opens within 1 second.
bool tcpUp(const std::string& address);
bool tcpUp(const tunnelTarget& target);

// This machine's IPv4 address on the route toward the host of `url` (no packet is sent);
// empty when the host does not resolve, has no route, or is reached over loopback.
std::string ownAddressToward(const std::string& url);

// Where a worker's tunnel listens for heads on other machines: `given` ("-tunnel-listen"),
// else this machine's address toward the controller at `port`. Only mutual TLS admits a
// head, so without it there is none; behind a relay the node has no address of its own to
// offer unless one is given. Empty: heads reach the worker on its own machine only.
base::Result<std::string> tunnelAddress(const std::string& given, bool mtls, bool relay,
                                        const std::string& controllerURL, int port);

}  // namespace garnock
