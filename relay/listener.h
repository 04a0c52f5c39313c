// The node's end of the relay line protocol: a pool of standing offers at a relay, turned
// into a listener for the node's HTTPS server.
//
// Each offer is a TLS connection to the relay ("duvra-relay/1", the node's certificate)
// that says "LISTEN\n" and waits for the relay's line:
//
//   "GO"              a gateway is paired with this offer: the node answers "ACK\n" and
//                     the stream then carries the gateway's own TLS connection;
//   "PUNCH <cands>"   the gateway asks for a direct UDP path: the direct path answers, or
//                     without one the node writes "CANDS \n" and renews the offer;
//   silence (Refresh) the offer is renewed;
//   anything else     the offer fails and is made again after a back-off (1 s to 10 s).
//
//   auto l = relay::ListenVia(ctx, id, selector, 4, nullptr);
//   srv.Serve(l);   // the server runs its TLS handshake on every paired connection
//
// A paired connection reaches the server as one end of a socketpair whose other end is
// spliced to the relay stream; its remote address is the relay's.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/listener.h"
#include "base/http/tls_conn.h"
#include "base/time.h"
#include "relay/selector.h"

namespace pki {
class Identity;
}

namespace relay {

// What answers a punch request (the direct UDP path, relay/direct.h): it writes the node's
// candidates on the connection, closes it and punches towards `cands` (the gateway's,
// comma-separated).
class PunchAnswerer {
 public:
  virtual ~PunchAnswerer() = default;
  virtual void answerPunch(const base::Context& ctx, std::unique_ptr<base::http::TLSConn> conn,
                           const std::string& relayAddr, const std::string& cands) = 0;
};

// The longest line an offer waits for.
inline constexpr size_t kRelayLineLimit = 2048;

// Reads one line byte by byte up to "\n" (not included; a "\r" stays), so nothing after
// it is taken from the connection; "line too long" once `limit` bytes came without one.
base::Result<std::string> readLine(base::http::TLSConn& conn, size_t limit);
// The same from any source of bytes.
base::Result<std::string> readLineFrom(const std::function<base::Result<size_t>(char*, size_t)>& read, size_t limit);

// What the relay's line asks of an offer.
struct relayLine {
  enum kind { go, punch, refused };
  kind what = refused;
  std::string text;  // punch: the gateway's candidates; refused: the line
};
relayLine readRelayLine(const std::string& line);

class Listener : public base::http::Listener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<const pki::Identity> id, std::shared_ptr<Selector> sel, int pool, PunchAnswerer* direct,
           const base::Clock& clock);
  ~Listener() override;

  // How long an offer waits for the relay's line before it is renewed.
  base::Duration Refresh = base::kSecond * 50;

  base::Result<base::http::Accepted> Accept() override;
  // Ends every offer and returns once their tasks have; accepted connections stay open.
  base::Result<void> Close() override;
  // The current relay's address.
  std::string Addr() const override;

  void start(const base::Context& parent);

 private:
  void keep();
  // One offer: a paired connection, or an error (the renewal sentinel included).
  base::Result<std::unique_ptr<base::http::TLSConn>> offer(const RelayInfo& r);
  // Hands a paired stream over through a socketpair; false when the listener closed first.
  bool handOver(std::unique_ptr<base::http::TLSConn> conn, const std::string& relayAddr);

  const std::shared_ptr<const pki::Identity> id_;
  const std::shared_ptr<Selector> sel_;
  const int pool_;
  PunchAnswerer* const direct_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> tasks_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::http::Accepted> pending_;  // the unbuffered hand-over slot
  bool taken_ = false;
  bool closed_ = false;
};

// Starts `pool` offer tasks at the selector's relay; the listener lives until Close.
std::shared_ptr<Listener> ListenVia(const base::Context& ctx, std::shared_ptr<const pki::Identity> id,
                                    std::shared_ptr<Selector> sel, int pool, PunchAnswerer* direct,
                                    const base::Clock& clock = base::SystemClock());

}  // namespace relay
