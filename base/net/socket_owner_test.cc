/*
 * Checks how socket owners are found, first against fixed table text and then against the running
 * kernel. The fixed tables go through SocketOwners for listeners and through PeerUID for the far
 * end of a connection, so the uids expected there do not depend on the computer. The last test
 * opens a real loopback connection to itself, where the expected owner is the process's effective
 * uid, and also runs ReadPeerUID, which asks the kernel for the one socket before it falls back to
 * the tables. That test depends on its order of steps: both ends must be open for the first
 * checks, and the caller closed for the last ones.
 */
#include "base/net/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base::net {
namespace {

// Rows as the kernel prints them. Listening: 127.0.0.1:18650 (uid 1000), the wildcard on
// 18651 (uid 0), 10.0.0.1:18653 (uid 1000); in tcp6 the dual-stack wildcard on 18654
// (uid 1001), ::1 on 18650 (uid 1002) and ::ffff:127.0.0.1 on 18655 (uid 1003).
// Connected: both ends of 127.0.0.1:18652 <-> 127.0.0.1:40000 (uids 1000 and 2000);
// 40001 -> 18650 in TIME_WAIT (no inode, uid 0); 40002 -> 18650 half closed (uid 1004);
// in tcp6 an IPv6 socket's IPv4 connection ::ffff:127.0.0.1:40003 -> 18650 (uid 1005)
// and [::1]:40004 -> [::1]:18650 (uid 1006).
constexpr std::string_view kTCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:48DA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 0 0 10 0\n"
    "   1: 00000000:48DB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 102 1 0 100 0 0 10 0\n"
    "   2: 0100007F:48DC 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 103 1 0 100 0 0 10 0\n"
    "   3: 0100000A:48DD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 104 1 0 100 0 0 10 0\n"
    "   4: 0100007F:9C40 0100007F:48DC 01 00000000:00000000 00:00000000 00000000  2000        0 108 1 0 100 0 0 10 0\n"
    "   5: 0100007F:9C41 0100007F:48DA 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000\n"
    "   6: 0100007F:9C42 0100007F:48DA 05 00000000:00000000 00:00000000 00000000  1004        0 109 1 0 100 0 0 10 0\n"
    "   7: garbage\n";
// Each 32-bit word is printed as a little-endian machine reads it, so the final bytes 00 00 00 01
// of ::1 appear as 01000000, and the 00 00 FF FF of a mapped address as FFFF0000. Ports are plain
// hexadecimal: 48DA is 18650 and 9C43 is 40003. The code under test builds its search text in the
// machine's own order, so these rows match only on a little-endian one.
constexpr std::string_view kTCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:48DE 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1001        0 105 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:48DA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1002        0 106 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:48DF 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1003        0 107 1 0 100 0 0 10 0\n"
    "   3: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:48DA 01 00000000:00000000 "
    "00:00000000 00000000  1005        0 110 1 0 100 0 0 10 0\n"
    "   4: 00000000000000000000000001000000:9C44 00000000000000000000000001000000:48DA 01 00000000:00000000 "
    "00:00000000 00000000  1006        0 111 1 0 100 0 0 10 0\n";

const SocketTables kTables{std::string(kTCP), std::string(kTCP6)};

TEST(SocketOwners, ListenersThatAConnectionCouldReach) {
  struct Case {
    std::string address;
    std::vector<uid_t> owners;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:18650", {1000}},  // ::1 is not where 127.0.0.1 leads
           {"127.0.0.1:18651", {0}},
           {"127.0.0.1:18652", {}},  // a connection, not a listener
           {"127.0.0.1:18653", {}},
           {"10.0.0.1:18653", {1000}},
           {"127.0.0.1:18654", {1001}},
           {"127.0.0.1:18655", {1003}},
           {"127.0.0.1:18699", {}},
           {"[::1]:18650", {1002}},
           {"[::1]:18654", {1001}},
           {"not an address:18650", {}},
           {"127.0.0.1:0", {}},
           {"127.0.0.1", {}},
       }) {
    EXPECT_EQ(SocketOwners(kTables, c.address), c.owners) << c.address;
  }
}

// PeerUID looks for the row whose local end is `theirs` and whose remote end is `ours`. In the
// first case that is 0100007F:48DC with remote 0100007F:9C40, uid 1000; swapping the two ends
// finds the other row, uid 2000. Mapped text is treated as IPv4, so it is looked for in both
// tables.
TEST(SocketOwners, TheFarEndOfAnAcceptedConnection) {
  struct Case {
    std::string name, ours, theirs;
    std::optional<uid_t> peer;
  };
  for (const Case& c : std::vector<Case>{
           {"the caller's row, not ours", "127.0.0.1:40000", "127.0.0.1:18652", 1000},
           {"seen from the other end", "127.0.0.1:18652", "127.0.0.1:40000", 2000},
           {"no process holds it", "127.0.0.1:18650", "127.0.0.1:40001", std::nullopt},
           {"any state", "127.0.0.1:18650", "127.0.0.1:40002", 1004},
           {"an IPv6 socket's IPv4 connection", "127.0.0.1:18650", "127.0.0.1:40003", 1005},
           {"mapped text", "[::ffff:127.0.0.1]:18650", "[::ffff:127.0.0.1]:40003", 1005},
           {"mapped text of an IPv4 row", "[::ffff:127.0.0.1]:40000", "[::ffff:127.0.0.1]:18652", 1000},
           {"IPv6", "[::1]:18650", "[::1]:40004", 1006},
           {"another of our ports", "127.0.0.1:18651", "127.0.0.1:40000", std::nullopt},
           {"IPv6 is not IPv4", "127.0.0.1:18650", "127.0.0.1:40004", std::nullopt},
           {"unreadable", "127.0.0.1:18650", "nonsense", std::nullopt},
       }) {
    EXPECT_EQ(PeerUID(kTables, c.ours, c.theirs), c.peer) << c.name;
  }
  // Empty tables must give no owner, which a caller can tell apart from uid 0.
  EXPECT_EQ(PeerUID({}, "127.0.0.1:40000", "127.0.0.1:18652"), std::nullopt) << "no tables";
  // A reading that raced with other sockets can print a row twice.
  SocketTables twice = kTables;
  // The header is left out of the second copy, since only the first line of a table is skipped as
  // one.
  twice.tcp += kTables.tcp.substr(kTables.tcp.find('\n') + 1);
  // Two rows now match, both with uid 1000; owners that agree count as one, and differing ones
  // would give none.
  EXPECT_EQ(PeerUID(twice, "127.0.0.1:40000", "127.0.0.1:18652"), 1000) << "a row printed twice";
}

// Turns a socket address into the text the functions under test parse, with the port in host order
// and brackets around IPv6, whose own colons would otherwise blur where the port begins.
std::string addressText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// The kernel's own tables: a connection this process makes to itself, over IPv4 and
// IPv6 loopback.
TEST(SocketOwners, ALiveConnectionOfThisProcess) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const int family = std::string_view(host) == "::1" ? AF_INET6 : AF_INET;
    // The port stays zero, so bind picks a free one and the test cannot collide with a port in
    // use.
    sockaddr_storage at{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&at);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &in->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &in6->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    const int listener = ::socket(family, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // A failed bind skips the round for IPv6 only; for IPv4 the assertion ends the test.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0) {
      ::close(listener);
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // IPv6 is switched off here
    }
    ASSERT_EQ(::listen(listener, 1), 0);
    // Replaces the zero port in `at` with the one the kernel chose; the connect below and the
    // listener lookup both need it.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int caller = ::socket(family, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so this blocking call returns
    // before accept is called and one thread can play both sides.
    ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&at), len), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    sockaddr_storage ours{}, theirs{};
    socklen_t n = sizeof ours;
    ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&ours), &n), 0);
    // getsockname stored the actual length in n, so it is set to the full size again for the next
    // call.
    n = sizeof theirs;
    ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs), &n), 0);

    // The text is a snapshot, so it is read while the listener and both ends of the connection are
    // open.
    auto tables = ReadSocketTables();
    ASSERT_TRUE(tables) << tables.error().message();
    // Exactly one owner is expected: the accepted socket has the same local end as the listener,
    // but its row is not in the listening state.
    EXPECT_EQ(SocketOwners(*tables, addressText(at)), std::vector<uid_t>{::geteuid()});
    EXPECT_EQ(PeerUID(*tables, addressText(ours), addressText(theirs)), ::geteuid());
    EXPECT_EQ(ReadPeerUID(addressText(ours), addressText(theirs)), ::geteuid());
    EXPECT_EQ(ReadPeerUID(addressText(theirs), addressText(ours)), ::geteuid()) << "the accepted end";
    // Asked for a connection that is not there, the kernel offers the listener on that
    // end instead, which is no caller.
    const std::string nowhere = family == AF_INET ? "127.0.0.1:1" : "[::1]:1";
    // Here the listener's address plays the far end and port 1 our own. The kernel's answer is
    // refused because its remote end differs, and the table readings that follow find no such row
    // either.
    EXPECT_EQ(ReadPeerUID(nowhere, addressText(at)), std::nullopt);
    // Once the caller closes, no process holds its end: the row's uid (0) says nothing.
    ::close(caller);
    // Read afresh, because the earlier text still shows the caller's row with its inode.
    tables = ReadSocketTables();
    ASSERT_TRUE(tables);
    EXPECT_EQ(PeerUID(*tables, addressText(ours), addressText(theirs)), std::nullopt);
    // The accepted end is still open here, so the kernel may still know the caller's end; its
    // inode of 0 is what rules it out, both in the direct answer and in the tables.
    EXPECT_EQ(ReadPeerUID(addressText(ours), addressText(theirs)), std::nullopt);
    ::close(accepted);
    ::close(listener);
  }
}

}  // namespace
}  // namespace base::net
