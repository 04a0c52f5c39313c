// The node's direct UDP path: one UDP socket shared by HTTP/3 (for gateways that punched
// through to us) and by the path's own plain datagrams, which all begin with byte 0:
//
//   node → relay     "\0TAMSEL-WHO " + 16 hex nonce      who am I from outside?
//   relay → node     "\0TAMSEL-YOU" nonce host:port      (any white space between)
//   node → gateway   "\0TAMSEL-PUNCH"                    opens our NAT towards it
//
// A relay offer that receives "PUNCH <gateway candidates>" hands its connection to
// answerPunch, which answers "CANDS <ours>\n" and punches towards the gateway for 4 s.
//
//   auto d = relay::NewDirect(id, 0);
//   std::thread([&] { if (!(*d)->ServeHTTP3(ctx, swap)) warn(...); });
//   relay::ListenVia(ctx, id, selector, 4, d->get());
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/tls.h"
#include "base/time.h"
#include "relay/listener.h"
#include "relay/quic/quic.h"

namespace pki {
class Identity;
}

namespace relay {

inline const base::Error& ErrNoReflection = base::Sentinel("relay did not reflect our address");

// The who-are-you query for `nonce` (16 lower-case hexadecimal characters).
std::string whoQuery(const std::string& nonce);
// Field 3 of a you-are answer to `nonce`, or nothing when `datagram` is not one.
std::optional<std::string> youAreAnswer(std::string_view datagram, const std::string& nonce);

// The node's candidates: the reflexive address first (when known), then every IPv4
// interface address outside 169.254.0.0/16 with `port`, in the order given, without
// duplicates. `interfaces` are numeric addresses as getifaddrs lists them.
std::vector<std::string> candidateList(const std::optional<std::string>& reflexive,
                                       const std::vector<std::string>& interfaces, int port);
// The addresses of the local interfaces, in the system's order.
base::Result<std::vector<std::string>> interfaceAddresses();

// The HTTP/3 form of a server configuration: ALPN "h3" only, and X25519, the one group
// the QUIC stack's TLS library offers.
base::http::TLSServerConfig h3Server(base::http::TLSServerConfig c);

class Direct : public PunchAnswerer {
 public:
  Direct(std::shared_ptr<const pki::Identity> id, std::shared_ptr<quic::Endpoint> ep, const base::Clock& clock);
  ~Direct() override;

  // Ends punches and the HTTP/3 server's connections and closes the socket.
  base::Result<void> Close();
  int LocalPort() const;
  // Asks the relay (the host:port of its TLS service) which address this socket has from
  // outside; one query at a time.
  base::Result<std::string> Reflexive(const base::Context& ctx, const std::string& relayAddr);
  std::vector<std::string> Candidates(const base::Context& ctx, const std::string& relayAddr);
  void answerPunch(const base::Context& ctx, std::unique_ptr<base::http::TLSConn> conn, const std::string& relayAddr,
                   const std::string& cands) override;
  // Sends a punch packet to every address in turn every 100 ms until `d` has passed.
  void punch(const std::vector<std::string>& addrs, base::Duration d);
  // Serves HTTP/3 with `handler` (after "/.tamsel/ping", which answers 204 itself) until
  // `ctx` ends, then shuts down within 5 s; an error when serving could not start or
  // ended on its own.
  base::Result<void> ServeHTTP3(const base::Context& ctx, base::http::Handler handler);

  // How many concurrent QUIC connections and requests per connection the server takes.
  static constexpr int kMaxConnections = 64;
  static constexpr int kMaxStreams = 32;

 private:
  const std::shared_ptr<const pki::Identity> id_;
  const std::shared_ptr<quic::Endpoint> ep_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex whoM_;  // one reflexive query at a time

  std::mutex mu_;  // guards the datagram queue and the punch tasks
  std::condition_variable cv_;
  std::deque<std::string> plain_;
  std::vector<std::thread> punches_;
};

// Binds the socket on every local address at `port` (0: any free port); a bind error is
// returned.
base::Result<std::unique_ptr<Direct>> NewDirect(std::shared_ptr<const pki::Identity> id, int port,
                                                const base::Clock& clock = base::SystemClock());

}  // namespace relay
