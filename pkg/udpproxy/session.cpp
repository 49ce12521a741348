// SPDX-License-Identifier: Apache-2.0
// A client's session: its datagrams to the target, and the target's replies.
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "loop.h"
#include "replies.h"
#include "transparent.h"

namespace udpproxy {
namespace {

// Batches of replies one turn of a reply reader relays, at most, before the
// other sessions of its loop get their turn.
constexpr int replyRounds = 4;

uint64_t tokenOf(Session* s) { return reinterpret_cast<uint64_t>(s); }

std::atomic<uint64_t> sessionsMade{0};

// Where a session's destination is changed and read across threads: a few
// locks shared by all sessions, since a change is rare and a session holds
// no lock of its own.
std::mutex& destinationLock(const Session* s) {
  static std::array<std::mutex, 64> locks;
  return locks[(reinterpret_cast<uintptr_t>(s) / alignof(Session)) % locks.size()];
}

}  // namespace

Session::Session(Loop& l, int fd, std::string_view target, const sockaddr* client, socklen_t clientLength,
                 const LocalAddr& to, const ClientAddr& upstream) noexcept
    : id_(sessionsMade.fetch_add(1, std::memory_order_relaxed) + 1),
      serverConn(fd, target),
      caddrLength_(std::min<socklen_t>(clientLength, sizeof caddr_)),
      local_(to),
      updateTime(l.now),
      loop_(l),
      upstream_(upstream),
      toTarget_(l, serverConn, tokenOf(this), towardsTarget),
      born_(l.now),
      fromClient_(l.now) {
  std::memcpy(&caddr_, client, caddrLength_);
}

std::expected<std::shared_ptr<Session>, int> createSession(const sockaddr* caddr, socklen_t caddrLength,
                                                           const LocalAddr& local, const UdpAddr& raddr,
                                                           std::string_view target, Loop& loop,
                                                           const Arrival* asClient) {
  auto fd = openUdpSocket(loop.sys, raddr.family());
  if (!fd) return std::unexpected(fd.error());
  // Bound before it connects, which would otherwise choose a port of the
  // relay's.
  if (asClient) {
    const int e = loop.clientRoutes ? bindAsClient(*fd, raddr.family(), *asClient, *loop.clientRoutes) : ENOMEM;
    if (e != 0) {
      ::close(*fd);
      return std::unexpected(e);
    }
  }
  ClientAddr upstream{};
  socklen_t length = sizeof upstream;
  if (const int r = retryInterrupted([&] { return loop.sys.connect(*fd, raddr.sa(), raddr.length); }); r < 0) {
    ::close(*fd);
    return std::unexpected(-r);
  }
  ::getsockname(*fd, &upstream.sa, &length);
  // Sent as the client only where the system kept the binding through the
  // connect: never from an address of the host's instead.
  if (asClient && !boundAsClient(upstream, caddr)) {
    ::close(*fd);
    return std::unexpected(EADDRNOTAVAIL);
  }
  sizeBuffers(*fd, upstreamBuffers);
  // Once made, the session owns the descriptor, whatever happens.
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(loop, *fd, target, caddr, caddrLength, local, upstream);
  } catch (const std::bad_alloc&) {
    ::close(*fd);
    return std::unexpected(ENOMEM);
  }
  if (asClient) s->arrivesOn(asClient->ifindex);
  if (const int e = loop.adopt(s); e != 0) return std::unexpected(e);
  return s;
}

void Session::listen() {
  // On a ring its datagrams come by themselves: only a receive that has
  // ended (its pause over) is armed again.
  if (loop_.ring) return loop_.arm(tokenOf(this), serverConn, hold_.receiving);
  loop_.read(tokenOf(this), serverConn, loop_.replyReads, replyRounds,
             [this](ReceiveBatch& batch, unsigned n) { relay(batch, n); });
}

void Session::heard(const Ring::Completion& c) {
  if (loop_.heard(c, hold_.receiving, serverConn, loop_.replyReads, 0)) {
    loop_.replyReads.filled(1);
    relay(loop_.replyReads, 1);
  }
}

void Session::relay(ReceiveBatch& batch, unsigned n) {
  loop_.counters.outDropped.add(batch.droppedSince(drops_));
  for (unsigned i = 0; i < n; ++i) {
    if (batch.cut(i)) loop_.counters.outCut.add();
    if (auto d = batch.take(i)) {
      proxyFrom(std::move(d));
    } else {
      loop_.counters.outDropped.add();
    }
  }
}

void Session::releasePort() noexcept {
  serverConn.close();
  // Disconnecting unbinds a port the system chose. It fails only on a
  // socket that is no longer one: then the port goes with the descriptor.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  [[maybe_unused]] const int r = ::connect(serverConn.fd(), &none, sizeof none);
}

void Session::moveTo(const LocalAddr& to) {
  const std::lock_guard lock(destinationLock(this));
  local_ = to;
}

LocalAddr Session::localNow() const {
  const std::lock_guard lock(destinationLock(this));
  return local_;
}

void Session::proxyFrom(Datagram buf) {
  updateTime.store(loop_.now, std::memory_order_relaxed);
  if (!replied_.load(std::memory_order_relaxed)) replied_.store(true, std::memory_order_relaxed);
  loop_.replies->add(*this, std::move(buf));
}

void Session::proxyTo(std::span<Datagram> bufs, Loop& from, std::span<const Prefix> prefixes) {
  heardFromClient(from.now);
  std::array<Outgoing, Sender::maxBatch> out;
  for (std::size_t i = 0; i < bufs.size(); i += Sender::maxBatch) {
    const std::size_t n = std::min(bufs.size() - i, Sender::maxBatch);
    for (std::size_t k = 0; k < n; ++k) {
      const Prefix* p = prefixes.empty() ? nullptr : &prefixes[i + k];
      out[k] = {&bufs[i + k], nullptr, 0, nullptr, p ? p->bytes.data() : nullptr, p ? p->length : 0};
    }
    toTarget_.send(std::span(out.data(), n), from);
  }
}

}  // namespace udpproxy
