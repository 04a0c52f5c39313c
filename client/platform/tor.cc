/*
 * Sends each request to the direct transport or, while the Tor setting is on, through connections
 * opened by a SOCKS5 proxy. torSwitch reads the settings at the start of each request and keeps
 * one HTTP client per proxy address, whose dial function is socksDial. That connects to the proxy,
 * runs socksHandshake under a socket timeout and hands back a socket ready for use. Requests for a
 * known service go to its onion hosts in turn, and the kind of error decides whether the next one
 * is tried. With Tor on, no failure leads back to the direct transport.
 */
#include "client/platform/tor.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/http/dial.h"
#include "client/platform/failover.h"
#include "client/settings/brand.h"

namespace client {
namespace {

// Used only when the caller's context has no deadline of its own.
constexpr base::Duration kSocksDeadline = base::kSecond * 120;
constexpr base::Duration kCheckDeadline = base::kSecond * 5;
constexpr base::Duration kProxyHandshakeTimeout = base::kSecond * 60;
constexpr base::Duration kProxyIdleTimeout = base::kSecond * 90;

const base::Error& kNoPassword = base::Sentinel("tor: the proxy does not speak SOCKS5 without a password");
const base::Error& kBadAddress = base::Sentinel("tor: bad address");
const base::Error& kNoAnswer = base::Sentinel("tor: no answer from the proxy");
const base::Error& kBadAnswer = base::Sentinel("tor: bad proxy answer");
const base::Error& kNotSocks = base::Sentinel("那个地址上不是 SOCKS5 代理");

base::Error torMissing(const base::Error& dialError) {
  // Only the text of the dial error is kept; the wrapped error is kTorError, so that is the one
  // callers can test for.
  return base::Error(kTorError.message() + " (" + dialError.message() + ")", kTorError);
}

// A read or write deadline on the socket; zero clears it.
void setDeadline(int fd, base::Duration left) {
  // A zero timeval means no timeout, so a positive time below a microsecond is raised to 1: 500 ns
  // would otherwise divide to 0 and switch the timeout off.
  int64_t us = std::max<int64_t>(left.nanoseconds() > 0 ? 1 : 0, left.nanoseconds() / 1000);
  timeval tv{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the proxy into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool readFull(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // Asks for no more than is still missing, so bytes behind a reply stay in the socket. A close
    // by the proxy (0) and a timeout both end in false; the timeout applies to each recv, not to
    // the whole read.
    ssize_t got = ::recv(fd, buf + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// Version 5, one method offered, method 0 (no authentication). The length is given because the
// text holds a zero byte, where a plain C string would end.
const std::string kGreeting("\x05\x01\x00", 3);

std::string hostOfAddress(std::string_view address) {
  auto u = base::http::ParseURL(address);
  return u ? u->host : "";
}

}  // namespace

base::Error torUnreachable(std::string_view host, uint8_t code) {
  return base::Error(fmt::format("tor: could not reach {} (SOCKS code {})", host, int(code)), kTorUnreachable);
}

base::Result<void> socksHandshake(int c, std::string_view host, std::string_view port) {
  unsigned char reply[4];
  if (!sendAll(c, kGreeting) || !readFull(c, reply, 2) || reply[0] != 0x05 || reply[1] != 0x00) return kNoPassword;
  // At most five digits keeps std::stol from overflowing. "99999" gets through here and is refused
  // by the range check; anything not all digits becomes -1.
  const bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
  const long portNumber = digits ? std::stol(std::string(port)) : -1;
  if (portNumber < 0 || portNumber > 65535 || host.size() >= 256) return kBadAddress;

  // Version 5, command connect, a reserved zero, address type 3: a host name, preceded by its
  // length in one byte. That is why names of 256 bytes or more are refused above.
  std::string connect("\x05\x01\x00\x03", 4);
  connect += char(host.size());
  connect += host;
  // High byte first: port 443 goes out as 1 and 187.
  connect += char(portNumber >> 8);
  connect += char(portNumber & 0xff);
  if (!sendAll(c, connect) || !readFull(c, reply, 4) || reply[0] != 0x05) return kNoAnswer;
  if (reply[1] != 0) return torUnreachable(host, reply[1]);

  // What is left of the reply is an address and a 2-byte port: 4 + 2 for IPv4, 16 + 2 for IPv6, or
  // the name's length + 2.
  size_t rest = 0;
  switch (reply[3]) {
    case 1: rest = 6; break;
    case 4: rest = 18; break;
    case 3: {
      unsigned char len = 0;
      if (!readFull(c, &len, 1)) return kNoAnswer;
      rest = size_t(len) + 2;
      break;
    }
    default: return kBadAnswer;
  }
  // Holds the longest name, 255 bytes, and the port. The address is not used but must be read, or
  // it would show up as the first bytes of the tunnelled connection.
  unsigned char skip[257];
  if (!readFull(c, skip, rest)) return kNoAnswer;
  return base::Ok();
}

base::Result<int> socksDial(const base::Context& ctx, std::string_view proxy, std::string_view host,
                            std::string_view port) {
  auto fd = base::http::DialTCP(ctx, proxy, base::Duration(), base::Duration());
  if (!fd) return torMissing(fd.error());
  const int c = *fd;
  const auto deadline = ctx.Deadline();
  setDeadline(c, deadline ? *deadline - base::SystemClock().Now() : kSocksDeadline);
  // The handshake leaves the socket open on failure, so it is closed here; on success it passes to
  // the caller.
  if (auto ok = socksHandshake(c, host, port); !ok) {
    ::close(c);
    return ok.error();
  }
  // The timeout was meant for the handshake; left on, it would break off a slow answer later.
  setDeadline(c, base::Duration());
  return c;
}

base::Result<void> torCheck(const base::Context& ctx, std::string_view address) {
  auto fd = base::http::DialTCP(ctx, address, base::Duration(), base::Duration());
  if (!fd) return torMissing(fd.error());
  setDeadline(*fd, kCheckDeadline);
  unsigned char reply[2];
  // The chosen method is not looked at, so a proxy that insists on a password passes here although
  // socksHandshake refuses it.
  const bool socks = sendAll(*fd, kGreeting) && readFull(*fd, reply, 2) && reply[0] == 0x05;
  ::close(*fd);
  if (!socks) return kNotSocks;
  return base::Ok();
}

OnionTargets OnionTargets::BuiltIn() {
  return OnionTargets{hostOfAddress(kDefaultGateway), hostOfAddress(ChatSiteAddress())};
}

// The prefixes include the closing slash: "/v1/models" on the gateway host matches, "/v1" does
// not. An empty target host switches its service off.
std::optional<std::string> onionFor(const base::http::URL& u, const OnionTargets& targets) {
  const std::string path = u.rawPath.empty() ? "/" : u.rawPath;
  if (path.starts_with("/v1/") && !targets.gatewayHost.empty() && u.host == targets.gatewayHost) return "gateway";
  if (path.starts_with("/api/") && !targets.chatHost.empty() && u.host == targets.chatHost) return "chat";
  return std::nullopt;
}

// Keeps a reference to `store`, which must outlive the switch and the transport functions made
// from it.
torSwitch::torSwitch(const Store& store, base::http::RoundTripFunc direct, std::shared_ptr<Onions> onions,
                     OnionTargets targets, base::http::ClientOptions proxyOptions)
    : store_(store),
      direct_(std::move(direct)),
      onions_(std::move(onions)),
      targets_(std::move(targets)),
      proxyOptions_(std::move(proxyOptions)) {}

std::shared_ptr<base::http::Client> torSwitch::viaTor(const std::string& proxy) {
  // Held over both lookup and creation, so two requests cannot make two clients for one address.
  // Entries stay, so going back to an earlier proxy finds its client again.
  std::lock_guard lock(mu_);
  auto& client = socks_[proxy];
  if (!client) {
    base::http::ClientOptions o = proxyOptions_;
    o.timeout = base::Duration();
    o.connectTimeout = kProxyHandshakeTimeout;
    o.idleTimeout = kProxyIdleTimeout;
    // `proxy` is captured by value because the client outlives this call.
    o.dial = [proxy](const base::Context& ctx, std::string_view, std::string_view address) -> base::Result<int> {
      std::string host, port;
      if (!base::http::SplitHostPort(address, host, port)) return base::Errorf("tor: missing port in address {}", address);
      return socksDial(ctx, proxy, host, port);
    };
    client = std::make_shared<base::http::Client>(std::move(o));
  }
  return client;
}

base::Result<base::http::ClientResponse> torSwitch::RoundTrip(const base::Context& ctx, base::http::ClientRequest req) {
  // One copy for the whole request, so the switch and the proxy address belong to the same state
  // of the settings.
  const Config cfg = store_.Get();
  if (!cfg.Tor) return direct_(ctx, std::move(req));
  std::shared_ptr<base::http::Client> proxy = viaTor(cfg.TorSocks.empty() ? std::string(kDefaultTorProxy) : cfg.TorSocks);

  auto u = base::http::ParseURL(req.url);
  std::optional<std::string> service = u ? onionFor(*u, targets_) : std::nullopt;
  std::vector<std::string> hosts = service ? onions_->order(*service) : std::vector<std::string>{};
  // An address that does not parse also ends here. Past this line `u` and `service` are both set,
  // which the loop relies on.
  if (hosts.empty()) return proxy->Do(ctx, std::move(req));

  // The body is held once so each onion host gets it afresh; one that cannot be held goes
  // to the first host only.
  auto held = holdBody(req);
  if (!held) return held.error();
  if (!held->replayable) hosts.resize(1);

  std::optional<base::Error> last;
  for (const std::string& host : hosts) {
    // With several hosts each attempt works on a copy, as the next one needs the request again.
    base::http::ClientRequest attempt = hosts.size() == 1 ? std::move(req) : req;
    attempt.url = "http://" + host + u->requestURI();
    attempt.header.Set("Host", host);
    replayBody(attempt, held->bytes);
    auto resp = proxy->Do(ctx, std::move(attempt));
    if (resp) {
      onions_->worked(*service, host);
      return resp;
    }
    last = resp.error();
    // Only a refused connect moves on to the next host, since the service has not seen the request
    // then. Other errors may come after it was sent, and repeating it could carry out a POST
    // twice.
    if (ctx.Done() || !last->is(kTorUnreachable)) break;
  }
  // Set for certain: there is at least one host, and each pass returns or stores an error.
  return *last;
}

base::http::RoundTripFunc NewTorSwitch(std::shared_ptr<torSwitch> s) {
  return [s](const base::Context& ctx, base::http::ClientRequest req) { return s->RoundTrip(ctx, std::move(req)); };
}

base::http::RoundTripFunc GatewayTransport(const Store& store, std::shared_ptr<Endpoints> eps,
                                           std::shared_ptr<Onions> onions, base::http::ClientOptions options) {
  base::http::RoundTripFunc direct = DefaultTransport(std::move(options));
  // Failover sits below the Tor switch, so requests through Tor do not pass it.
  if (eps) direct = NewFailover(std::move(eps), std::move(direct));
  return NewTorSwitch(std::make_shared<torSwitch>(store, std::move(direct), std::move(onions)));
}

}  // namespace client
