// SPDX-License-Identifier: Apache-2.0
// The relay state of one client: its upstream socket, connected to the
// target, the client's address and the time of its last activity.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "addr.h"
#include "datagram.h"
#include "endpoint.h"
#include "error.h"
#include "sendqueue.h"
#include "socket.h"

namespace udpproxy {

class Loop;

// A session is held by the session table, by its reply reader (`reader`,
// while its socket is registered with its loop) and, when another loop than
// its own relays a datagram of its client, by that loop until the send is
// over; it lives as long as any of them. Its own loop's datagrams need no
// hold: only that loop lets go of the reader, and only between rounds.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Allocates nothing, so that it cannot fail once the descriptor is its.
  Session(Loop& loop, int fd, const UdpAddr& raddr, UdpSocket& proxyConn, const sockaddr* caddr, socklen_t caddrLength,
          const LocalAddr& local) noexcept;

  UdpSocket serverConn;  // connected to the target; owned
  UdpSocket& proxyConn;  // the listening socket its loop reads, shared by the loop's sessions
  ClientAddr caddr{};
  socklen_t caddrLength;
  LocalAddr local;  // where the client sent to, when the socket has several addresses
  std::atomic<int64_t> updateTime;
  Loop& loop;  // reads its replies; the only one to change what follows
  std::shared_ptr<Session> reader;
  ClientAddr upstream{};  // serverConn's local address, which no client of the relay may have
  SendQueue waiting;      // datagrams to the target, while serverConn is full
  bool readAgain = false;
  Session* nextRetired = nullptr;  // in its loop's list of sessions to close
  // Whether serverConn takes segmented sends; cleared once it refuses one.
  std::atomic<bool> segmentSends{true};

  // The reply reader: relays the replies that the target has sent, a batch
  // at a time, until its turn is over or the socket is empty.
  void listen();
  // Has the reader read on in the loop's next round.
  void readLater() noexcept;
  // Queues one reply to the client on the loop's batch of replies.
  void proxyFrom(Datagram buf);
  // Sends a client's datagrams to the target, in order, from the loop
  // `from`: those that make a SegmentRun go with one system call where the
  // socket allows it, the others one by one. Failures are logged and
  // counted; returns the last.
  Result<void> proxyTo(std::span<Datagram> bufs, Loop& from);
  // serverConn has room again: sends what waits.
  void writable();
  // Ends the session once it has left the table, on its own loop: the
  // reader stops and sends still under way fail.
  void retire();

 private:
  Result<void> proxyToRun(std::span<Datagram> run, Loop& from);
  // A datagram that found serverConn full waits for room, when it is this
  // loop's to hold; false when it is lost.
  bool wait(Datagram buf, Loop& from);
};

// Opens an upstream socket connected to `raddr`, with a local port chosen by
// the system, and registers its reply reader with `loop`. The session's
// failures name `raddr`, which must outlive it.
Result<std::shared_ptr<Session>> createSession(const sockaddr* caddr, socklen_t caddrLength, const LocalAddr& local,
                                               const UdpAddr& raddr, UdpSocket& proxyConn, Loop& loop);

}  // namespace udpproxy
