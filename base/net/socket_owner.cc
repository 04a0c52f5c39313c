#include "base/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace base::net {
namespace {

constexpr std::string_view kListenState = "0A";

struct Endpoint {
  std::array<unsigned char, 16> addr{};  // IPv6, or the IPv4-mapped form of IPv4
  bool v4 = false;
  uint16_t port = 0;
};

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto number = ParseUint(port, 16);
  if (!number || *number == 0) return std::nullopt;
  Endpoint e;
  e.port = uint16_t(*number);
  const std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    e.addr[10] = e.addr[11] = 0xFF;
    std::memcpy(e.addr.data() + 12, &a4, 4);
    e.v4 = true;
  } else if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    std::memcpy(e.addr.data(), &a6, 16);
    e.v4 = IN6_IS_ADDR_V4MAPPED(&a6);
  } else {
    return std::nullopt;
  }
  return e;
}

// An address as the tables print it: each 32-bit word in hexadecimal, in the machine's
// byte order, then the port in hexadecimal.
std::string tableForm(const unsigned char* addr, size_t words, uint16_t port) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, addr + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out + fmt::format(":{:04X}", port);
}

std::string v4Form(const Endpoint& e) { return tableForm(e.addr.data() + 12, 1, e.port); }
std::string v6Form(const Endpoint& e) { return tableForm(e.addr.data(), 4, e.port); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Adds the uid of every row of `table` whose local end is one of `locals` and whose
// remote end is `remote`, or that listens when `remote` is none.
void collect(std::string_view table, const std::vector<std::string>& locals, const std::optional<std::string>& remote,
             std::vector<uid_t>& out) {
  bool header = true;
  for (std::string_view line : Split(table, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (std::string_view w : Split(line, " ")) {
      if (!w.empty()) f.push_back(w);
    }
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10) continue;
    if (remote ? upper(f[2]) != *remote : f[3] != kListenState) continue;
    const std::string local = upper(f[1]);
    bool match = false;
    for (const std::string& l : locals) match = match || l == local;
    if (!match || f[9] == "0") continue;
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec == std::errc() && end == f[7].data() + f[7].size()) out.push_back(uid_t(uid));
  }
}

// Asks the kernel for the one socket whose local end is `local` and remote end `remote`
// (sock_diag, by the exact pair of ends). The tables' text is printed by walking the whole
// connection hash, a millisecond or more on a computer with a large one, for every
// request a server checks; this is one lookup. Only a socket found counts: the kernel
// answers "no such entry" as well when it has no diagnostics for TCP at all.
std::optional<uid_t> askSocket(int family, const Endpoint& local, const Endpoint& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = uint8_t(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(local.port);
  ask.req.id.idiag_dport = htons(remote.port);
  const size_t size = family == AF_INET ? 4 : 16;
  const size_t from = family == AF_INET ? 12 : 0;
  std::memcpy(ask.req.id.idiag_src, local.addr.data() + from, size);
  std::memcpy(ask.req.id.idiag_dst, remote.addr.data() + from, size);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> out;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n >= ssize_t(sizeof(nlmsghdr)) && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Without a connection of these ends the kernel answers with a listener on the local
      // end, if any; and a socket that no process holds any more (inode 0: closed, or
      // waiting out TIME_WAIT) shows uid 0 whoever held it.
      const bool same = m->id.idiag_dport == ask.req.id.idiag_dport &&
                        (m->idiag_family == AF_INET
                             ? remote.v4 && std::memcmp(m->id.idiag_dst, remote.addr.data() + 12, 4) == 0
                             : std::memcmp(m->id.idiag_dst, remote.addr.data(), 16) == 0);
      if (same && m->idiag_state != TCP_LISTEN && m->idiag_inode != 0) out = uid_t(m->idiag_uid);
    }
  }
  ::close(fd);
  return out;
}

// The owner of the socket with ends `local` and `remote` as the kernel looks it up; an
// IPv4 pair is also looked for as an IPv6 socket's IPv4-mapped one.
std::optional<uid_t> askOwner(const Endpoint& local, const Endpoint& remote) {
  if (local.v4) {
    if (auto uid = askSocket(AF_INET, local, remote)) return uid;
  }
  return askSocket(AF_INET6, local, remote);
}

}  // namespace

Result<SocketTables> ReadSocketTables() {
  auto tcp = fs::ReadFile("/proc/net/tcp");
  if (!tcp) return tcp.error();
  return SocketTables{std::move(*tcp), fs::ReadFile("/proc/net/tcp6").value_or("")};
}

std::vector<uid_t> SocketOwners(const SocketTables& tables, std::string_view local, std::string_view remote) {
  std::vector<uid_t> out;
  auto l = parseEndpoint(local);
  if (!l) return out;
  if (remote.empty()) {
    const Endpoint any{.v4 = l->v4, .port = l->port};
    if (l->v4) collect(tables.tcp, {v4Form(*l), v4Form(any)}, std::nullopt, out);
    // The IPv6 wildcard takes IPv4 too unless it is IPv6 only, which the tables do not
    // tell; so does a socket bound to the IPv4-mapped address.
    collect(tables.tcp6, {v6Form(*l), v6Form(any)}, std::nullopt, out);
    return out;
  }
  auto r = parseEndpoint(remote);
  if (!r || r->v4 != l->v4) return out;
  if (l->v4) collect(tables.tcp, {v4Form(*l)}, v4Form(*r), out);
  collect(tables.tcp6, {v6Form(*l)}, v6Form(*r), out);
  return out;
}

std::optional<uid_t> PeerUID(const SocketTables& tables, std::string_view ours, std::string_view theirs) {
  std::vector<uid_t> owners = SocketOwners(tables, theirs, ours);
  if (owners.empty()) return std::nullopt;
  // A row can be printed twice when sockets come and go during the read (see ReadPeerUID).
  for (uid_t o : owners) {
    if (o != owners.front()) return std::nullopt;
  }
  return owners.front();
}

std::optional<uid_t> ReadPeerUID(std::string_view ours, std::string_view theirs) {
  auto o = parseEndpoint(ours);
  auto t = parseEndpoint(theirs);
  if (!o || !t || o->v4 != t->v4) return std::nullopt;
  if (auto uid = askOwner(*t, *o)) return uid;
  // Not found, or the kernel cannot say: the tables decide. The kernel prints them a page
  // at a time, walking them afresh for each read, so on a busy computer a row that moved
  // meanwhile can be left out of one reading: a connection that is surely open is looked
  // for again before it counts as not there.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto tables = ReadSocketTables();
    if (!tables) return std::nullopt;
    if (auto uid = PeerUID(*tables, ours, theirs)) return uid;
  }
  return std::nullopt;
}

}  // namespace base::net
