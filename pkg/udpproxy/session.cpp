#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"

namespace udpproxy {
namespace {

// The largest reply relayed to a client; the rest of a longer one is lost.
constexpr std::size_t maxReply = 1024;

// A send that found its socket full waits in a task of its own, holding its
// session and its datagram until the send is over.
asio::awaitable<void> forwardWhenWritable(std::shared_ptr<Session> s, Datagram buf) {
  if (const int e = co_await s->serverConn.send(buf.bytes(), nullptr, 0); e != 0)
    logLine(socketError("write", s->serverConn.addrs(), e).description);
}

// The reply reader holds its session for as long as it runs.
asio::awaitable<void> readerTask(std::shared_ptr<Session> s) { co_await s->listen(); }

}  // namespace

int64_t monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Session::Session(asio::io_context& io, int fd, UdpConn& proxy, ReplyBatch& batch, const sockaddr* client,
                 socklen_t clientLength)
    : serverConn(io, fd), proxyConn(proxy), caddrLength(clientLength), updateTime(monotonicNow()), replies(batch) {
  std::memcpy(&caddr, client, clientLength);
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
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return dialError(errno);
  if (auto ec =
          s->serverConn.adopt(raddr.family(), addrString(reinterpret_cast<sockaddr*>(&local)) + "->" + raddr.String());
      ec)
    return dialError(ec.value());
  try {
    asio::co_spawn(io, readerTask(s), asio::detached);
  } catch (const std::exception&) {
    return dialError(ENOMEM);
  }
  return s;
}

asio::awaitable<void> Session::listen() {
  for (;;) {
    auto buf = Datagram::allocate(maxReply);
    auto [ec, n] = co_await serverConn.receive(buf.data.get(), maxReply);
    // A closed session's reader ends here, silently.
    if (serverConn.closed()) co_return;
    if (ec) {
      // A refusal reported by the system for an earlier send lands here too.
      logLine(socketError("read", serverConn.addrs(), ec.value()).description);
      continue;
    }
    buf.size = n;
    (void)proxyFrom(std::move(buf));
  }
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

}  // namespace udpproxy
