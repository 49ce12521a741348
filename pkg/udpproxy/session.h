// SPDX-License-Identifier: Apache-2.0
// The relay state of one client: its upstream socket, connected to the
// target, the client's address and the time of its last activity.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "addr.h"
#include "datagram.h"
#include "endpoint.h"
#include "receive.h"
#include "ring.h"
#include "sender.h"
#include "socket.h"

namespace udpproxy {

class Loop;
struct Arrival;

// A session lives on the loop whose listening socket its client reaches,
// and that loop alone reads it, sends what waits on it and closes it (see
// Loop: its life from adopt() to retire()). It is held by the session table
// and by its loop, from adopt() until the loop closes it; a datagram that
// another loop relays for it holds it until it is sent.
class Session {
 public:
  // Allocates nothing, so that it cannot fail once the descriptor is its.
  // `target` names the target in the session's failures and must outlive
  // it; `upstream` is the socket's local address.
  Session(Loop& loop, int fd, std::string_view target, const sockaddr* caddr, socklen_t caddrLength,
          const LocalAddr& local, const ClientAddr& upstream) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The reply reader: relays the replies that the target has sent, a batch
  // at a time, until its turn is over or the socket is empty.
  void listen();
  // What a ring's completion of its receive brings: the reply it holds,
  // relayed as listen() relays one.
  void heard(const Ring::Completion& c);
  // Queues one reply to the client on the loop's batch of replies.
  void proxyFrom(Datagram buf);
  // Sends a client's datagrams to the target, in order, from the loop
  // `from`, each after its prefix where `prefixes` has one for each;
  // failures are logged and counted where they happen.
  void proxyTo(std::span<Datagram> bufs, Loop& from, std::span<const Prefix> prefixes = {});
  // serverConn has room again: sends what waits.
  void writable() { toTarget_.writable(); }
  // The client's latest datagram was sent to `to`: its replies leave from
  // there now. On the session's own loop; a change, which is rare, is
  // written under a lock that readers on other threads take. Returns
  // whether it moved.
  bool sentTo(const LocalAddr& to) {
    if (to == local_) return false;
    moveTo(to);
    return true;
  }

  // What a session has shown of itself, on the relay's clock: what a flood
  // of forged sources cannot fake is a client that goes on sending over
  // seconds, and a target that answers it.
  struct History {
    int64_t born = 0;        // when it was made
    int64_t fromClient = 0;  // its client's latest datagram
    bool replied = false;    // whether the target has answered it
  };
  History history() const {
    return {born_, fromClient_.load(std::memory_order_relaxed), replied_.load(std::memory_order_relaxed)};
  }
  // A session taken back from an earlier process: its history there, and
  // when it was last active, as they were.
  void resume(const History& h, int64_t lastActive) {
    born_ = h.born;
    fromClient_.store(h.fromClient, std::memory_order_relaxed);
    replied_.store(h.replied, std::memory_order_relaxed);
    updateTime.store(lastActive, std::memory_order_relaxed);
  }

  // Its client's datagram has come, at `time`, and is yet to be relayed.
  void heardFromClient(int64_t time) {
    updateTime.store(time, std::memory_order_relaxed);
    fromClient_.store(time, std::memory_order_relaxed);
  }

  // What the kernel relayed for the session, at `time` on the relay's
  // clock, from its client or from the target: from any thread, and never
  // back in time.
  void activeInKernel(int64_t time, bool fromClient) {
    if (time > updateTime.load(std::memory_order_relaxed)) updateTime.store(time, std::memory_order_relaxed);
    if (!fromClient) {
      replied_.store(true, std::memory_order_relaxed);
    } else if (time > fromClient_.load(std::memory_order_relaxed)) {
      fromClient_.store(time, std::memory_order_relaxed);
    }
  }

  Loop& loop() const { return loop_; }
  // Its name among every session of the process, never given to another:
  // what outlives it elsewhere (a kernel entry) names it by.
  uint64_t id() const { return id_; }
  int64_t lastActive() const { return updateTime.load(std::memory_order_relaxed); }
  const ClientAddr& caddr() const { return caddr_; }
  socklen_t caddrLength() const { return caddrLength_; }
  // The interface its client's datagrams come in on, where it sends as its
  // client: learnt once, from its first datagram, judged by its route; 0
  // until then. From any thread.
  int arrivesOn() const { return arrivesOn_.load(std::memory_order_relaxed); }
  void arrivesOn(int ifindex) { arrivesOn_.store(ifindex, std::memory_order_relaxed); }
  // Where the client sent to, which its replies leave from: on the
  // session's own loop.
  const LocalAddr& local() const { return local_; }
  // The same, from any thread.
  LocalAddr localNow() const;
  // serverConn's local address, which no client of the relay may have.
  const ClientAddr& upstream() const { return upstream_; }
  const UdpSocket& conn() const { return serverConn; }
  bool segmenting() const { return toTarget_.segmenting(); }
  // Its messages to the target still on its loop's ring.
  std::size_t sendsOnRing() const { return toTarget_.onRing(); }

  // Its loop's bookkeeping of it, kept by that loop alone and on its
  // thread but for nextRetired (under the loop's lock): the loop's hold on
  // the session, its place in the loop's lists of sockets to read again,
  // and in the list to close. Links of the session's own, so that putting
  // it on a list needs no memory.
  struct LoopHold {
    std::shared_ptr<Session> held;
    Session* nextRead = nullptr;
    Session* nextRetired = nullptr;
    uint8_t readState = 0;
    Receiving receiving;  // on a ring
  };
  // Only a Loop can make the key.
  class LoopKey {
    friend class Loop;
    LoopKey() = default;
  };
  LoopHold& loopHold(LoopKey) noexcept { return hold_; }

  // Ends its sends to the target, on its loop: no send finds the socket
  // open after, and what waits to be sent is dropped. Returns how many.
  std::size_t stopSending() noexcept {
    serverConn.close();
    return toTarget_.clear();
  }
  // Gives its local port back at once, on its loop, for a new client: its
  // sends end first, so that none finds the socket unconnected.
  void releasePort() noexcept;
  // Closes serverConn's descriptor now, its sends ended: for its loop,
  // once it alone holds the session, which a ring's completions still
  // point at.
  void letGoDescriptor() noexcept { serverConn.letGo(); }

 private:
  void moveTo(const LocalAddr& to);
  // Relays the n replies of `batch`, read from serverConn.
  void relay(ReceiveBatch& batch, unsigned n);

  const uint64_t id_;
  UdpSocket serverConn;  // connected to the target; owned
  ClientAddr caddr_{};
  socklen_t caddrLength_;
  LocalAddr local_;
  std::atomic<int64_t> updateTime;
  Loop& loop_;
  ClientAddr upstream_{};
  uint32_t drops_ = 0;  // the system's count of replies it dropped on serverConn
  Sender toTarget_;
  LoopHold hold_;
  // Its history, for room-making: plain stores, the last one winning.
  // born_ is set before the session is in the table (made, or resumed) and
  // only read after.
  int64_t born_;
  std::atomic<int64_t> fromClient_;
  std::atomic<int> arrivesOn_{0};
  std::atomic<bool> replied_{false};
};

// Opens an upstream socket connected to `raddr` (named `target` in the
// session's failures), with a local port chosen by the system or, given
// `asClient`, the client's datagram, bound to the client's own address and
// port (where the loop's clientRoutes judge the host may send as it), and
// hands the session to `loop`. Returns errno when the socket cannot be had.
std::expected<std::shared_ptr<Session>, int> createSession(const sockaddr* caddr, socklen_t caddrLength,
                                                           const LocalAddr& local, const UdpAddr& raddr,
                                                           std::string_view target, Loop& loop,
                                                           const Arrival* asClient = nullptr);

}  // namespace udpproxy
