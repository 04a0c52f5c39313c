/*
 * Sends and receives runs of UDP datagrams with few system calls. `send` hands the kernel one
 * buffer plus a segment size, and falls back to `sendEach`, which builds one message per datagram,
 * when GSO is off or refused. `gso_` carries a refusal over to later batches. `read` goes the
 * other way: it fills the slots of `buf_`, then cuts each message into the datagrams it holds and
 * passes them to the sink.
 */
#include "relay/quic/udp_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace relay::quic {

namespace {

constexpr size_t kMaxDatagram = 65535;
constexpr size_t kMaxGSOBytes = 65000;  // under the 64 KiB of one IP packet, headers included
constexpr size_t kMaxSegments = 64;
constexpr unsigned kReadMsgs = 16;
constexpr int kReadRounds = 4;

socklen_t addrLen(const sockaddr_in* to) { return to != nullptr ? socklen_t(sizeof *to) : 0; }

}  // namespace

void tuneSocket(int fd) {
  // A 1 MiB answer arrives faster than one read pass takes it: the default 208 KiB drops.
  int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
}

size_t batchPackets(size_t seg) {
  if (seg == 0) return 1;
  // 1200-byte packets give 65000 / 1200 = 54; 1000 would give 65 and is held to 64; a `seg` above
  // 65000 gives 0, raised to 1.
  return std::clamp<size_t>(kMaxGSOBytes / seg, 1, kMaxSegments);
}

void udpSender::probe(int fd) {
  int v = 0;
  socklen_t l = sizeof v;
  // Success leaves `gso_` alone, so an earlier `setGSO(false)` stands.
  if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &l) != 0) gso_ = false;
}

void udpSender::send(int fd, const sockaddr_in* to, const uint8_t* data, size_t len, size_t seg) {
  if (len == 0) return;
  if (len <= seg || !gso_) return sendEach(fd, to, data, len, seg);
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(to);
  m.msg_namelen = addrLen(to);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t s = uint16_t(seg);
  std::memcpy(CMSG_DATA(c), &s, sizeof s);
  if (::sendmsg(fd, &m, 0) >= 0) return;
  // EIO: the device cannot checksum segments; the others: a kernel without UDP GSO.
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    // The failed call sent nothing, so the whole batch can go again without duplicates. Other
    // errors, such as a full send buffer, drop it.
    gso_ = false;
    sendEach(fd, to, data, len, seg);
  }
}

void udpSender::sendEach(int fd, const sockaddr_in* to, const uint8_t* data, size_t len, size_t seg) {
  mmsghdr msgs[kMaxSegments];
  iovec iovs[kMaxSegments];
  while (len > 0) {
    unsigned n = 0;
    size_t off = 0;
    for (; n < kMaxSegments && off < len; n++) {
      size_t k = std::min(seg, len - off);
      iovs[n] = {const_cast<uint8_t*>(data + off), k};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
      msgs[n].msg_hdr.msg_namelen = addrLen(to);
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      off += k;
    }
    int sent = ::sendmmsg(fd, msgs, n, 0);
    if (sent <= 0) return;
    // The kernel may take fewer than `n`; the next pass rebuilds the messages from the first one
    // not taken.
    for (int i = 0; i < sent; i++) {
      data += iovs[i].iov_len;
      len -= iovs[i].iov_len;
    }
  }
}

udpReader::udpReader() : buf_(size_t(kReadMsgs) * kMaxDatagram) {}

int udpReader::read(int fd, const Sink& sink) {
  mmsghdr msgs[kReadMsgs];
  iovec iovs[kReadMsgs];
  sockaddr_in from[kReadMsgs];
  alignas(cmsghdr) char ctrl[kReadMsgs][CMSG_SPACE(sizeof(int))];
  int total = 0;
  for (int round = 0; round < kReadRounds; round++) {
    for (unsigned i = 0; i < kReadMsgs; i++) {
      iovs[i] = {buf_.data() + i * kMaxDatagram, kMaxDatagram};
      // recvmmsg overwrites the name and control lengths, so the headers are set up afresh each
      // round.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int n = ::recvmmsg(fd, msgs, kReadMsgs, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An error after datagrams were delivered gives way to their count.
      if (total > 0 || errno == EAGAIN || errno == EWOULDBLOCK) return total;
      return -1;
    }
    for (int i = 0; i < n; i++) {
      const msghdr& h = msgs[i].msg_hdr;
      // Without a GRO size the whole message is one datagram; an empty one never reaches the sink.
      size_t len = msgs[i].msg_len, seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int s = 0;
          std::memcpy(&s, CMSG_DATA(c), sizeof s);
          if (s > 0) seg = size_t(s);
        }
      }
      const uint8_t* p = static_cast<const uint8_t*>(iovs[i].iov_base);
      // GRO hands over equal datagrams of one sender glued together, the last maybe shorter.
      for (size_t off = 0; off < len; off += seg) {
        // `p` points into `buf_`, which the next round overwrites: a sink must copy what it keeps.
        // A message of 6300 bytes with `seg` 1200 comes out as five pieces of 1200 and one of 300.
        sink(p + off, std::min(seg, len - off), from[i]);
        total++;
      }
    }
    if (unsigned(n) < kReadMsgs) break;
  }
  return total;
}

}  // namespace relay::quic
