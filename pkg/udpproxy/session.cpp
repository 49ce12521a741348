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
// Replies read per wake-up before the reader lets other sessions' work run.
constexpr int readBurst = 32;

// Send tasks hold their session until the send is over.
asio::awaitable<void> replyTask(std::shared_ptr<Session> s, Datagram buf) {
  (void)co_await s->proxyFrom(std::move(buf));
}
asio::awaitable<void> forwardTask(std::shared_ptr<Session> s, Datagram buf) {
  (void)co_await s->proxyTo(std::move(buf));
}
asio::awaitable<void> readerTask(std::shared_ptr<Session> s) { co_await s->listen(); }

}  // namespace

int64_t monotonicNow() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Session::Session(asio::io_context& io, int fd, UdpConn& proxy, const sockaddr* client, socklen_t clientLength)
    : serverConn(io, fd), proxyConn(proxy), caddrLength(clientLength), updateTime(monotonicNow()) {
  std::memcpy(&caddr, client, clientLength);
}

Result<std::shared_ptr<Session>> createSession(const sockaddr* caddr, socklen_t caddrLength, const UdpAddr& raddr,
                                               UdpConn& proxyConn, asio::io_context& io) {
  auto dialError = [&raddr](int code) { return std::unexpected(socketError("dial", raddr.String(), code)); };
  auto fd = openUdpSocket(raddr.family());
  if (!fd) return dialError(fd.error());
  // From here on the session owns the descriptor, whatever happens.
  auto s = std::make_shared<Session>(io, *fd, proxyConn, caddr, caddrLength);
  if (::connect(*fd, raddr.sa(), raddr.length) != 0) return dialError(errno);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return dialError(errno);
  if (auto ec =
          s->serverConn.adopt(raddr.family(), addrString(reinterpret_cast<sockaddr*>(&local)) + "->" + raddr.String());
      ec)
    return dialError(ec.value());
  asio::co_spawn(io, readerTask(s), asio::detached);
  return s;
}

asio::awaitable<void> Session::listen() {
  for (;;) {
    if (auto ec = co_await serverConn.wait(asio::socket_base::wait_read); ec) {
      // A closed session's reader ends here, silently.
      if (!serverConn.closed()) logLine(socketError("read", serverConn.addrs(), ec.value()).description);
      co_return;
    }
    for (int i = 0; i < readBurst && !serverConn.closed(); ++i) {
      auto buf = Datagram::allocate(maxReply);
      const ssize_t n = ::recv(serverConn.fd(), buf.data.get(), maxReply, MSG_DONTWAIT);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        // A refusal reported by the system for an earlier send lands here.
        if (e != EINTR) logLine(socketError("read", serverConn.addrs(), e).description);
        continue;
      }
      buf.size = static_cast<std::size_t>(n);
      asio::co_spawn(serverConn.executor(), replyTask(shared_from_this(), std::move(buf)), asio::detached);
    }
  }
}

asio::awaitable<Result<void>> Session::proxyFrom(Datagram buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  if (const int e = co_await proxyConn.send(buf.bytes(), reinterpret_cast<const sockaddr*>(&caddr), caddrLength);
      e != 0)
    co_return std::unexpected(
        socketError("write", proxyConn.addrs() + "->" + addrString(reinterpret_cast<const sockaddr*>(&caddr)), e));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::proxyTo(Datagram buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  if (const int e = co_await serverConn.send(buf.bytes(), nullptr, 0); e != 0) {
    auto err = socketError("write", serverConn.addrs(), e);
    logLine(err.description);
    co_return std::unexpected(std::move(err));
  }
  co_return Result<void>{};
}

void Session::startProxyTo(Datagram buf) {
  asio::co_spawn(serverConn.executor(), forwardTask(shared_from_this(), std::move(buf)), asio::detached);
}

}  // namespace udpproxy
