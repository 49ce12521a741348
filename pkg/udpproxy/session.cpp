// SPDX-License-Identifier: Apache-2.0
// A client's session: its datagrams to the target, and the target's replies.
#include "session.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "log.h"
#include "loop.h"
#include "replies.h"
#include "segments.h"

namespace udpproxy {
namespace {

// Batches of replies one wake-up of a reply reader relays, at most, before
// the other sessions of its loop get their turn.
constexpr int replyRounds = 4;

uint64_t tokenOf(Session* s) { return reinterpret_cast<uint64_t>(s); }

}  // namespace

Session::Session(Loop& l, int fd, const UdpAddr& raddr, UdpSocket& proxy, const sockaddr* client,
                 socklen_t clientLength, const LocalAddr& to) noexcept
    : serverConn(fd, &raddr),
      proxyConn(proxy),
      caddrLength(std::min<socklen_t>(clientLength, sizeof caddr)),
      local(to),
      updateTime(l.now),
      loop(l),
      waiting(l, serverConn, tokenOf(this)) {
  std::memcpy(&caddr, client, caddrLength);
}

Result<std::shared_ptr<Session>> createSession(const sockaddr* caddr, socklen_t caddrLength, const LocalAddr& local,
                                               const UdpAddr& raddr, UdpSocket& proxyConn, Loop& loop) {
  auto dialError = [&raddr](int code) { return std::unexpected(socketError("dial", raddr.String(), code)); };
  auto fd = openUdpSocket(loop.sys, raddr.family());
  if (!fd) return dialError(fd.error());
  // Once made, the session owns the descriptor, whatever happens.
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(loop, *fd, raddr, proxyConn, caddr, caddrLength, local);
  } catch (const std::bad_alloc&) {
    ::close(*fd);
    return dialError(ENOMEM);
  }
  if (const int r = retryInterrupted([&] { return loop.sys.connect(*fd, raddr.sa(), raddr.length); }); r < 0)
    return dialError(-r);
  socklen_t length = sizeof s->upstream;
  ::getsockname(*fd, &s->upstream.sa, &length);
  if (const int e = loop.watch(*fd, tokenOf(s.get())); e != 0) return dialError(e);
  s->reader = s;
  return s;
}

void Session::listen() {
  readAgain = false;
  auto& batch = loop.replyReads;
  for (int round = 0; round < replyRounds; ++round) {
    auto n = batch.read(loop.sys, serverConn.fd());
    if (!n) {
      if (n.error() == EAGAIN) return;
      // A refusal reported by the system for an earlier send lands here.
      logLine(socketError("read", serverConn.addrs(), n.error()).description);
      continue;
    }
    for (unsigned i = 0; i < *n; ++i) {
      if (batch.cut(i)) loop.counters.outCut.add();
      if (auto d = batch.take(i)) {
        proxyFrom(std::move(d));
      } else {
        loop.counters.outDropped.add();
      }
    }
    if (*n < batch.count()) return;
  }
  // More are probably queued: read on once the loop's others had a turn.
  readLater();
}

void Session::readLater() noexcept {
  if (readAgain) return;
  try {
    loop.readAgain.push_back(this);
    readAgain = true;
  } catch (const std::bad_alloc&) {
    // Read again at its next arrival.
  }
}

void Session::proxyFrom(Datagram buf) {
  updateTime.store(loop.now, std::memory_order_relaxed);
  loop.replies->add(*this, std::move(buf));
}

Result<void> Session::proxyTo(std::span<Datagram> bufs, Loop& from) {
  updateTime.store(from.now, std::memory_order_relaxed);
  Result<void> result;
  for (std::size_t i = 0; i < bufs.size();) {
    SegmentRun run(bufs[i].size);
    std::size_t j = i + 1;
    while (j < bufs.size() && segmentSends.load(std::memory_order_relaxed) && run.add(bufs[j].size)) ++j;
    if (auto r = proxyToRun(bufs.subspan(i, j - i), from); !r) result = std::move(r);
    i = j;
  }
  return result;
}

Result<void> Session::proxyToRun(std::span<Datagram> run, Loop& from) {
  auto waitAll = [&] {
    for (auto& buf : run) wait(std::move(buf), from);
    return Result<void>{};
  };
  // Behind the datagrams already waiting for room, in order.
  if (&from == &loop && waiting.blocked()) {
    writable();
    if (waiting.blocked()) return waitAll();
  }
  std::array<iovec, SegmentRun::maxSegments> iovs;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    iovs[i] = {run[i].data.get(), run[i].size};
    bytes += run[i].size;
  }
  msghdr msg{};
  msg.msg_iov = iovs.data();
  msg.msg_iovlen = run.size();
  SendControl control;
  control.attach(msg, run.size() > 1 ? run[0].size : 0, LocalAddr{});
  const int e = serverConn.send(from.sys, msg);
  if (e == 0) {
    from.counters.in.add(run.size());
    from.counters.inBytes.add(bytes);
    return {};
  }
  if (e == EAGAIN) return waitAll();
  if (run.size() > 1 && segmentsRefused(e)) {
    // This socket or its route cannot segment: its datagrams go one by one
    // from now on, these ones too.
    segmentSends.store(false, std::memory_order_relaxed);
    Result<void> result;
    for (std::size_t i = 0; i < run.size(); ++i)
      if (auto r = proxyToRun(run.subspan(i, 1), from); !r) result = std::move(r);
    return result;
  }
  // The failure is the first datagram's, as if each had gone alone; the
  // others still go.
  auto err = socketError("write", serverConn.addrs(), e);
  logLine(err.description);
  from.counters.inDropped.add();
  if (run.size() > 1) (void)proxyToRun(run.subspan(1), from);
  return std::unexpected(std::move(err));
}

bool Session::wait(Datagram buf, Loop& from) {
  // Another loop's datagram cannot wait in this loop's queue; a socket full
  // for one loop is likely full for the other too.
  if (&from != &loop || !waiting.push({std::move(buf), {}, 0, {}})) {
    from.counters.inDropped.add();
    return false;
  }
  return true;
}

void Session::writable() {
  auto& c = loop.counters;
  waiting.drain(c.in, c.inBytes, c.inDropped,
                [this](int e) { logLine(socketError("write", serverConn.addrs(), e).description); });
}

void Session::retire() {
  if (!reader) return;
  loop.unwatch(serverConn.fd());
  serverConn.close();
  loop.counters.inDropped.add(waiting.clear());
  if (readAgain) std::erase(loop.readAgain, this);
  readAgain = false;
  reader.reset();  // the caller still holds the session
}

}  // namespace udpproxy
