// Datagrams are read from a socket many at a time, into fresh buffers armed
// ahead of the read.
#pragma once

#include <sys/socket.h>

#include <asio.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <vector>

#include "conn.h"

namespace udpproxy {

// Buffers for one recvmmsg. A datagram leaves with its buffer and a fresh one
// takes its place, so no two datagrams ever share memory. Used by one thread
// at a time: the tasks that share a batch must not be suspended between a
// read and the takes that follow it.
class ReceiveBatch {
 public:
  // Up to `count` datagrams per read, each cut to `capacity` bytes; the
  // senders' addresses are kept when `senders`.
  ReceiveBatch(unsigned count, std::size_t capacity, bool senders);
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  unsigned count() const { return static_cast<unsigned>(msgs_.size()); }

  // Takes datagram i of the last read out of the batch; its sender stays
  // until the next read.
  Datagram take(unsigned i);
  const sockaddr* sender(unsigned i) const { return reinterpret_cast<const sockaddr*>(&from_[i]); }
  socklen_t senderLength(unsigned i) const { return msgs_[i].msg_hdr.msg_namelen; }

  // Reads `conn` until it is closed, handing every read of n datagrams to
  // onBatch(n), which takes them out. A wake-up reads at most `rounds`
  // batches before others on the loop get their turn. Read failures are
  // logged; a closed socket ends the task silently.
  asio::awaitable<void> readUntilClosed(UdpConn& conn, int rounds, std::function<void(unsigned)> onBatch);

 private:
  void arm(unsigned i);
  // Reads what the socket holds now, up to count(). Returns how many, or
  // errno (EAGAIN when it holds none).
  std::expected<unsigned, int> read(int fd);

  std::size_t capacity_;
  bool senders_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> from_;
  std::vector<Datagram> bufs_;
};

}  // namespace udpproxy
