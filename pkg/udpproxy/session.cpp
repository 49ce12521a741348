#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"

namespace udpproxy {
namespace {

// Batches of replies one wake-up of a reply reader relays, at most, before
// the other sessions of its loop get their turn.
constexpr int replyRounds = 4;

// A send that found its socket full waits in a task of its own, holding its
// session and its datagram until the send is over.
asio::awaitable<void> forwardWhenWritable(std::shared_ptr<Session> s, Datagram buf) {
  if (const int e = co_await s->serverConn.send(buf.bytes(), nullptr, 0); e != 0)
    logLine(socketError("write", s->serverConn.addrs(), e).description);
}

}  // namespace

int64_t monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Session::Session(asio::io_context& io, int fd, UdpConn& proxy, ReplyBatch& batch, const sockaddr* client,
                 socklen_t clientLength)
    : serverConn(io, fd),
      proxyConn(proxy),
      caddrLength(std::min<socklen_t>(clientLength, sizeof caddr)),
      updateTime(monotonicNow()),
      replies(batch) {
  std::memcpy(&caddr, client, caddrLength);
}

Result<std::shared_ptr<Session>> createSession(const sockaddr* caddr, socklen_t caddrLength, const UdpAddr& raddr,
                                               UdpConn& proxyConn, asio::io_context& io, ReplyBatch& replies) {
  auto dialError = [&raddr](int code) { return std::unexpected(socketError("dial", raddr.String(), code)); };
  auto fd = openUdpSocket(raddr.family());
  if (!fd) return dialError(fd.error());
  // From here on the session owns the descriptor, whatever happens.
  std::shared_ptr<Session> s;
  try {
    s = std::make_shared<Session>(io, *fd, proxyConn, replies, caddr, caddrLength);
  } catch (const std::exception&) {
    ::close(*fd);
    return dialError(ENOMEM);
  }
  if (::connect(*fd, raddr.sa(), raddr.length) != 0) return dialError(errno);
  if (auto ec = s->serverConn.adopt(raddr.family(), &raddr); ec) return dialError(ec.value());
  try {
    asio::co_spawn(io, s->listen(), asio::detached);
  } catch (const std::exception&) {
    return dialError(ENOMEM);
  }
  return s;
}

asio::awaitable<void> Session::listen() {
  // Not a coroutine itself, so that an idle reader is one frame. The reader
  // holds its session for as long as it runs; a closed session's reader ends
  // at the close, silently.
  return replies.reads().readUntilClosed(serverConn, replyRounds, [self = shared_from_this()](unsigned n) {
    auto& batch = self->replies.reads();
    for (unsigned i = 0; i < n; ++i) (void)self->proxyFrom(batch.take(i));
  });
}

Result<void> Session::proxyFrom(Datagram buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  // Failures of replies are not reported, so the batch has none to return.
  replies.add(shared_from_this(), std::move(buf));
  return {};
}

Result<void> Session::proxyTo(Datagram buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  const int e = serverConn.trySend(buf.bytes(), nullptr, 0);
  if (e == 0) return {};
  if (e == EAGAIN) {
    asio::co_spawn(serverConn.executor(), forwardWhenWritable(shared_from_this(), std::move(buf)), asio::detached);
    return {};
  }
  auto err = socketError("write", serverConn.addrs(), e);
  logLine(err.description);
  return std::unexpected(std::move(err));
}

Result<void> Session::proxyTo(std::span<Datagram> bufs) {
  Result<void> result;
  for (std::size_t i = 0; i < bufs.size();) {
    SegmentRun run(bufs[i].size);
    std::size_t j = i + 1;
    while (j < bufs.size() && segmentSends.load(std::memory_order_relaxed) && run.add(bufs[j].size)) ++j;
    if (auto r = proxyToRun(bufs.subspan(i, j - i)); !r) result = std::move(r);
    i = j;
  }
  return result;
}

Result<void> Session::proxyToRun(std::span<Datagram> run) {
  if (run.size() == 1) return proxyTo(std::move(run[0]));
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  std::array<iovec, SegmentRun::maxSegments> iovs;
  for (std::size_t i = 0; i < run.size(); ++i) iovs[i] = {run[i].data.get(), run[i].size};
  const int e = serverConn.trySendRun({iovs.data(), run.size()});
  if (e == 0) return {};
  if (e == EAGAIN) {
    for (auto& buf : run)
      asio::co_spawn(serverConn.executor(), forwardWhenWritable(shared_from_this(), std::move(buf)), asio::detached);
    return {};
  }
  if (segmentsRefused(e)) {
    // This socket or its route cannot segment: its datagrams go one by one
    // from now on, these ones too.
    segmentSends.store(false, std::memory_order_relaxed);
    return proxyTo(run);
  }
  // The failure is the first datagram's, as if each had gone alone; the
  // others still go.
  auto err = socketError("write", serverConn.addrs(), e);
  logLine(err.description);
  (void)proxyTo(run.subspan(1));
  return std::unexpected(std::move(err));
}

}  // namespace udpproxy
