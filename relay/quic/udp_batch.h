// Datagrams in batches on one UDP socket: the packets of a write pass leave in one system
// call (UDP GSO where the kernel takes it, else sendmmsg), and a read takes many datagrams
// at once (recvmmsg, with the datagrams GRO coalesced split apart again). Each system call
// costs far more than a packet's crypto, so this is where QUIC's throughput is won.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace relay::quic {

// Larger socket buffers (as far as the kernel allows) and GRO where the kernel has it.
void tuneSocket(int fd);

class udpSender {
 public:
  // Sends `len` bytes at `data` as datagrams of `seg` bytes each (the last may be shorter)
  // to `to`, or to the connected peer when `to` is null. Datagrams the kernel cannot take
  // now are dropped, as a lost packet would be.
  void send(int fd, const sockaddr_in* to, const uint8_t* data, size_t len, size_t seg);
  // Turns GSO off when the socket's kernel does not know it: it would send one datagram.
  void probe(int fd);
  // Off: every batch goes by sendmmsg, as on a kernel without UDP GSO.
  void setGSO(bool on) { gso_ = on; }
  bool gso() const { return gso_; }

 private:
  void sendEach(int fd, const sockaddr_in* to, const uint8_t* data, size_t len, size_t seg);
  std::atomic<bool> gso_{true};
};

// Packets per batch: the kernel takes at most 64 KiB in one GSO send.
size_t batchPackets(size_t seg);

class udpReader {
 public:
  using Sink = std::function<void(const uint8_t* data, size_t len, const sockaddr_in& from)>;
  udpReader();
  // Reads what is waiting (up to a few batches) and hands each datagram to `sink`. The
  // number of datagrams read, or -1 with errno set on an error other than "nothing waiting".
  int read(int fd, const Sink& sink);

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace relay::quic
