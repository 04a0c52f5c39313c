/*
 * Sends a batch over loopback between two sockets and checks that the same datagrams come out,
 * across cases with GSO, GRO, a refused GSO send and a connected sender. `batch` yields the
 * expected pieces and their concatenation, `udpSender` cuts the latter up, and `receive` collects
 * what `udpReader` hands over. The state of `gso()` after the send is checked too.
 */
#include "relay/quic/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace relay::quic {
namespace {

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  Socket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick one; getsockname then writes it back to `addr` for the sender to
    // aim at.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Socket() { ::close(fd); }
};

// Reads until `want` datagrams came or nothing more comes for 5 s.
std::vector<std::string> receive(int fd, size_t want, uint16_t* fromPort) {
  udpReader reader;
  std::vector<std::string> got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // A timeout returns the pieces so far, so a lost datagram shows up as a mismatch and not a
    // hang.
    if (::poll(&p, 1, 5000) != 1) break;
    reader.read(fd, [&](const uint8_t* d, size_t n, const sockaddr_in& from) {
      // Copied, since the bytes live in the reader's buffer.
      got.emplace_back(reinterpret_cast<const char*>(d), n);
      *fromPort = ntohs(from.sin_port);
    });
  }
  return got;
}

// Six datagrams, the last shorter, each a byte value of its own.
std::string batch(size_t seg, std::vector<std::string>& each) {
  std::string all;
  for (int i = 0; i < 6; i++) {
    // With `seg` 1200 the batch is 5 * 1200 + 300 = 6300 bytes.
    each.emplace_back(i == 5 ? 300 : seg, char('a' + i));
    all += each.back();
  }
  return all;
}

TEST(UDPBatch, EveryDatagramArrivesWholeAndInOrderWithOrWithoutGSOAndGRO) {
  struct Case {
    bool gso, gro, refuseGSO, connected;
  } cases[] = {
      {true, false, false, false}, {true, true, false, false}, {false, false, false, false},
      {false, true, false, false}, {true, true, false, true}, {false, true, false, true},
      // SO_NO_CHECK makes the kernel refuse segmentation (EINVAL): the batch goes by sendmmsg.
      {true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gso " << c.gso << " gro " << c.gro << " refused " << c.refuseGSO
                                    << " connected " << c.connected);
    Socket from, to;
    if (c.gro) tuneSocket(to.fd);
    int one = 1;
    if (c.refuseGSO) {
      ASSERT_EQ(::setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    udpSender s;
    s.probe(from.fd);
    if (!c.gso) s.setGSO(false);
    // Taken before the send, which may clear the flag; false as well when the case turned GSO off.
    const bool kernelHasGSO = s.gso();
    std::vector<std::string> want;
    std::string all = batch(1200, want);
    if (c.connected) {
      ASSERT_EQ(::connect(from.fd, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr), 0);
    }
    s.send(from.fd, c.connected ? nullptr : &to.addr, reinterpret_cast<const uint8_t*>(all.data()), all.size(), 1200);
    uint16_t port = 0;
    auto got = receive(to.fd, want.size(), &port);
    EXPECT_EQ(got, want);
    EXPECT_EQ(port, ntohs(from.addr.sin_port));
    // Without kernel support there was no GSO attempt to refuse.
    if (c.refuseGSO && kernelHasGSO) {
      EXPECT_FALSE(s.gso()) << "a refused GSO send turns it off";
    }
    if (!c.refuseGSO) {
      EXPECT_EQ(s.gso(), c.gso && kernelHasGSO);
    }
  }
}

}  // namespace
}  // namespace relay::quic
