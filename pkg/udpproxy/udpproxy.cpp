#include "udpproxy.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"

namespace udpproxy {
namespace {

// The largest datagram relayed from a client; the rest of a longer one is
// lost.
constexpr std::size_t maxRequest = 2048;
// Datagrams taken from the listening socket by one system call.
constexpr unsigned receiveBatch = 32;
// Batches read per wake-up before the loop lets the event loop run others.
constexpr int receiveRounds = 8;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The listening socket. An empty or unspecified host listens on an IPv6
// socket that takes IPv4 too, where the system has IPv6.
Result<std::unique_ptr<UdpConn>> listenUdp(asio::io_context& io, const UdpAddr& laddr) {
  auto listenError = [&laddr](int code) { return std::unexpected(socketError("listen", laddr.String(), code)); };
  UdpAddr bindAddr = laddr;
  auto fd = std::expected<int, int>(std::unexpected(EAFNOSUPPORT));
  if (laddr.isUnspecified()) {
    fd = openUdpSocket(AF_INET6);
    const int off = 0;
    if (fd && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      ::close(*fd);
      fd = std::unexpected(errno);
    }
    if (fd) {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      any.sin6_port = htons(laddr.port());
      std::memcpy(&bindAddr.storage, &any, sizeof any);
      bindAddr.length = sizeof any;
    }
  }
  if (!fd) {
    bindAddr = laddr;
    fd = openUdpSocket(laddr.family());
    if (!fd) return listenError(fd.error());
  }
  auto conn = std::make_unique<UdpConn>(io, *fd);
  if (::bind(*fd, bindAddr.sa(), bindAddr.length) != 0) return listenError(errno);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return listenError(errno);
  if (auto ec = conn->adopt(bindAddr.family(), addrString(reinterpret_cast<sockaddr*>(&local))); ec)
    return listenError(ec.value());
  return conn;
}

// One thread of the event loop. A handler that throws (only an allocation
// can) costs that handler, never the relay.
void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

Client::Client(UdpAddr l, UdpAddr r, Options options, std::unique_ptr<asio::io_context> io)
    : io_(std::move(io)), options_(std::move(options)), laddr(std::move(l)), raddr(std::move(r)) {}

Client::~Client() {
  // Sessions and sockets go before the event loop that they are registered
  // with; tasks still suspended are destroyed with the loop.
  sessions.clear();
  proxyConn.reset();
}

Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options) {
  auto laddr = resolveUdpAddr(port);
  if (!laddr) return std::unexpected(laddr.error());
  auto raddr = resolveUdpAddr(target);
  if (!raddr) return std::unexpected(raddr.error());
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>();
  } catch (const std::system_error& e) {
    return std::unexpected(Error{std::string("event loop: ") + e.what(), e.code().value()});
  }
  return std::make_unique<Client>(std::move(*laddr), std::move(*raddr), std::move(options), std::move(io));
}

Result<void> Client::ListenAndServe() {
  auto conn = listenUdp(*io_, laddr);
  if (!conn) return std::unexpected(conn.error());
  proxyConn = std::move(*conn);

  asio::co_spawn(*io_, pruneSessions(), asio::detached);
  asio::co_spawn(*io_, serve(), asio::detached);
  if (options_.onListening) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(proxyConn->fd(), reinterpret_cast<sockaddr*>(&local), &length);
    UdpAddr bound;
    std::memcpy(&bound.storage, &local, length);
    bound.length = length;
    bound.hasIp = true;
    options_.onListening(bound);
  }

  const unsigned threads = options_.threads != 0 ? options_.threads : usableCores();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      pool.emplace_back(runLoop, std::ref(*io_));
    } catch (const std::system_error&) {
      break;  // serve with the threads there are
    }
  }
  runLoop(*io_);
  for (auto& t : pool) t.join();
  return {};
}

void Client::Stop() { io_->stop(); }

// The receive loop: every datagram from a client goes to a send task of
// that client's session.
asio::awaitable<void> Client::serve() {
  std::array<mmsghdr, receiveBatch> msgs{};
  std::array<iovec, receiveBatch> iovs{};
  std::array<sockaddr_storage, receiveBatch> from{};
  std::array<Datagram, receiveBatch> bufs;
  auto arm = [&](unsigned i) {
    bufs[i] = Datagram::allocate(maxRequest);
    iovs[i] = {bufs[i].data.get(), maxRequest};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  };
  for (unsigned i = 0; i < receiveBatch; ++i) arm(i);

  for (;;) {
    if (auto ec = co_await proxyConn->wait(asio::socket_base::wait_read); ec) {
      logLine(socketError("read", proxyConn->addrs(), ec.value()).description);
      co_return;
    }
    for (int round = 0; round < receiveRounds; ++round) {
      const int n = ::recvmmsg(proxyConn->fd(), msgs.data(), receiveBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e != EINTR) logLine(socketError("read", proxyConn->addrs(), e).description);
        continue;
      }
      for (int i = 0; i < n; ++i) {
        // Without MSG_TRUNC the length is what was kept: a longer datagram
        // is cut to the buffer.
        bufs[i].size = msgs[i].msg_len;
        relay(reinterpret_cast<const sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen, std::move(bufs[i]));
        arm(static_cast<unsigned>(i));
      }
      if (static_cast<unsigned>(n) < receiveBatch) break;
    }
  }
}

void Client::relay(const sockaddr* caddr, socklen_t caddrLength, Datagram buf) {
  char keyText[maxAddrText];
  const std::string_view key = formatAddr(caddr, keyText);
  std::shared_ptr<Session> session;
  {
    const std::shared_lock lock(mutex);
    if (auto it = sessions.find(key); it != sessions.end()) session = it->second;
  }
  if (!session) {
    // The socket is opened without the lock; only this loop inserts, so the
    // key is still absent afterwards.
    auto created = createSession(caddr, caddrLength, raddr, *proxyConn, *io_);
    if (!created) {
      logLine(created.error().description);
      return;
    }
    session = std::move(*created);
    const std::unique_lock lock(mutex);
    sessions.emplace(std::string(key), session);
  }
  session->startProxyTo(std::move(buf));
}

// Sweeps the table every sweepInterval. A tick that falls due during a sweep
// waits; any more are dropped, so sweeps never pile up.
asio::awaitable<void> Client::pruneSessions() {
  asio::steady_timer timer(*io_);
  const auto period = options_.sweepInterval;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    if (auto [ec] = co_await timer.async_wait(nothrow); ec) co_return;
    sweep(monotonicNow());
    const auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next += ((now - next) / period) * period;
  }
}

void Client::sweep(int64_t now) {
  const int64_t idleLimit = options_.idleTimeout.count();
  const std::unique_lock lock(mutex);
  for (auto it = sessions.begin(); it != sessions.end();) {
    // Exactly the limit is not yet idle.
    if (now - it->second->updateTime.load(std::memory_order_relaxed) > idleLimit) {
      it->second->close();
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace udpproxy
