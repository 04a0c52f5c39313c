// A source of connections for the HTTP server other than a listening TCP socket: a relay
// that hands over connections a gateway made elsewhere, say.
//
//   class viaRelay : public base::http::Listener { ... };
//   base::http::Server srv(handler, {.tls = identity->ServerConfig(...)});
//   srv.Serve(std::make_shared<viaRelay>(...));   // accepts until Shutdown closes it
//
// Each accepted connection is a connected stream socket that the server then owns and on
// which it runs its TLS handshake as on any other.
#pragma once

#include <string>

#include "base/error.h"

namespace base::http {

// Accept's answer once the listener is closed; the server's accept loop then ends.
inline const Error& ErrListenerClosed = Sentinel("use of closed network connection");

struct Accepted {
  int fd = -1;
  std::string remote;  // the peer's address as requests report it
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; ErrListenerClosed after Close.
  virtual Result<Accepted> Accept() = 0;
  virtual Result<void> Close() = 0;
  // The address the listener stands for, as text.
  virtual std::string Addr() const = 0;
};

}  // namespace base::http
