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
#include <span>
#include <thread>
#include <vector>

#include "log.h"
#include "receive.h"

namespace udpproxy {
namespace {

// The largest datagram relayed from a client; the rest of a longer one is
// lost.
constexpr std::size_t maxRequest = 2048;
// Datagrams taken from the listening socket by one system call.
constexpr unsigned receiveBatch = 64;
// Batches read per wake-up before the loop lets the event loop run others.
constexpr int receiveRounds = 8;

// The receive buffer of each socket on the listening address, in bytes.
constexpr int listenBuffer = 8 << 20;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A client's datagram on its way to its session's upstream socket.
struct Forward {
  std::shared_ptr<Session> session;
  Datagram buf;
};

// Sends one batch's datagrams, and empties the list. Each client's datagrams
// go together, in the order they came.
void sendForwards(std::vector<Forward>& forwards) {
  std::array<Datagram, SegmentRun::maxSegments> mine;
  for (std::size_t i = 0; i < forwards.size(); ++i) {
    auto& session = forwards[i].session;
    if (!session) continue;  // sent with an earlier one of its client
    std::size_t count = 0;
    for (std::size_t j = i; j < forwards.size(); ++j) {
      if (forwards[j].session != session) continue;
      mine[count++] = std::move(forwards[j].buf);
      if (j != i) forwards[j].session.reset();
      if (count == mine.size()) {
        (void)session->proxyTo(std::span(mine.data(), count));
        count = 0;
      }
    }
    if (count != 0) (void)session->proxyTo(std::span(mine.data(), count));
  }
  forwards.clear();
}

unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Bursts from many clients at once overflow the default receive buffer
// before a loop gets to them. Beyond the system's cap only a privileged
// process may go; without the privilege the capped size stays.
void raiseReceiveBuffer(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &listenBuffer, sizeof listenBuffer) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &listenBuffer, sizeof listenBuffer);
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
  raiseReceiveBuffer(*fd);
  if (::bind(*fd, bindAddr.sa(), bindAddr.length) != 0) return listenError(errno);
  if (auto ec = conn->adopt(bindAddr.family()); ec) return listenError(ec.value());
  return conn;
}

// Sockets for the other loops on the listening socket's address, so that
// each loop reads clients of its own and no one thread reads for all. The
// listening socket was bound without SO_REUSEPORT, so an address that anyone
// else holds failed as it always has; marking it now lets these join it, and
// the system then keeps each client on one of them. Returns how many of the
// loops, from the first on, got one.
std::size_t shareListening(const UdpConn& first, std::span<std::unique_ptr<Loop>> loops) {
  std::size_t shared = 0;
  const int on = 1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (loops.empty() || ::setsockopt(first.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::getsockname(first.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return shared;
  const int family = bound.ss_family;
  // An IPv6 socket joins only sockets that take IPv4 as this one does.
  int v6only = 0;
  socklen_t optLength = sizeof v6only;
  if (family == AF_INET6 && ::getsockopt(first.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLength) != 0)
    return shared;
  for (auto& loop : loops) {
    auto fd = openUdpSocket(family);
    if (!fd) break;
    auto conn = std::make_unique<UdpConn>(loop->io, *fd);
    if ((family == AF_INET6 && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
        ::setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      break;
    raiseReceiveBuffer(*fd);
    if (::bind(*fd, reinterpret_cast<const sockaddr*>(&bound), length) != 0 || conn->adopt(family)) break;
    loop->sharedConn = std::move(conn);
    ++shared;
  }
  return shared;
}

// One thread of the event loop. Once it has run anything it keeps polling
// for `spin` before it sleeps: the next datagram, most often the reply to
// the one just sent, tends to come sooner than a sleeping thread can be
// woken. A handler that throws (only an allocation can) costs that handler,
// never the relay.
void runLoop(asio::io_context& io, std::chrono::nanoseconds spin) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    try {
      auto worked = clock::now();
      while (!io.stopped()) {
        if (io.poll() != 0) {
          worked = clock::now();
        } else if (clock::now() - worked >= spin) {
          io.run_one();
          worked = clock::now();
        }
      }
      return;
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

Client::Client(UdpAddr l, UdpAddr r, Options options, std::vector<std::unique_ptr<Loop>> loops)
    : loops_(std::move(loops)), options_(std::move(options)), laddr(std::move(l)), raddr(std::move(r)) {}

Client::~Client() {
  // Sessions and sockets go before the loops they are registered with.
  sessions.clear();
  proxyConn.reset();
  for (auto& loop : loops_) loop.reset();
}

Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options) {
  auto laddr = resolveUdpAddr(port);
  if (!laddr) return std::unexpected(laddr.error());
  auto raddr = resolveUdpAddr(target);
  if (!raddr) return std::unexpected(raddr.error());
  const unsigned threads = options.threads != 0 ? options.threads : usableCores();
  std::vector<std::unique_ptr<Loop>> loops;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      auto loop = std::make_unique<Loop>();
      // A loop's poller and timer descriptors are made with its first socket;
      // make them now, so that a relay short of descriptors later cannot
      // fail to make them in the middle of serving.
      asio::ip::udp::socket first(loop->io);
      loops.push_back(std::move(loop));
    }
  } catch (const std::system_error& e) {
    if (loops.empty()) return std::unexpected(Error{std::string("event loop: ") + e.what(), e.code().value()});
  }
  return std::make_unique<Client>(std::move(*laddr), std::move(*raddr), std::move(options), std::move(loops));
}

Result<void> Client::ListenAndServe() {
  auto& io = loops_[0]->io;
  auto conn = listenUdp(io, laddr);
  if (!conn) return std::unexpected(conn.error());
  proxyConn = std::move(*conn);
  // A loop without a socket, or without a thread, would leave clients that
  // reach it unserved: it goes, with its socket, before anyone is served.
  loops_.resize(1 + shareListening(*proxyConn, std::span(loops_).subspan(1)));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    try {
      threads.emplace_back(runLoop, std::ref(loops_[i]->io), options_.spin);
    } catch (const std::system_error&) {
      loops_.resize(i);
      break;
    }
  }
  for (auto& loop : loops_) loop->replies = std::make_unique<ReplyBatch>(loop->io, listenerOf(*loop));

  asio::co_spawn(io, pruneSessions(), asio::detached);
  for (auto& loop : loops_) asio::co_spawn(loop->io, serve(*loop), asio::detached);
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
  runLoop(io, options_.spin);
  for (auto& t : threads) t.join();
  return {};
}

void Client::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

// A receive loop: every datagram from a client goes to a send of that
// client's session, from this loop's thread.
asio::awaitable<void> Client::serve(Loop& loop) {
  ReceiveBatch batch(receiveBatch, maxRequest, true);
  std::vector<Forward> forwards;
  co_await batch.readUntilClosed(listenerOf(loop), receiveRounds, [this, &loop, &batch, &forwards](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // A datagram that gets no session stays where it is, and its buffer
      // takes the next one.
      auto session = sessionFor(batch.sender(i), batch.senderLength(i), loop);
      if (session) forwards.push_back({std::move(session), batch.take(i)});
    }
    sendForwards(forwards);
  });
}

std::shared_ptr<Session> Client::sessionFor(const sockaddr* caddr, socklen_t caddrLength, Loop& loop) {
  char keyText[maxAddrText];
  const std::string_view key = formatAddr(caddr, keyText);
  {
    const std::shared_lock lock(mutex);
    if (auto it = sessions.find(key); it != sessions.end()) return it->second;
  }
  // The socket is opened without the lock. The session lives on the loop
  // that its client reaches.
  auto created = createSession(caddr, caddrLength, raddr, listenerOf(loop), loop.io, *loop.replies);
  if (!created) {
    logLine(created.error().description);
    return nullptr;
  }
  const std::unique_lock lock(mutex);
  auto [it, inserted] = sessions.try_emplace(std::string(key), *created);
  // Another loop made one for the client meanwhile, which only happens when
  // the system moves the client to another socket: that one serves it.
  if (!inserted) (*created)->close();
  return it->second;
}

// Sweeps the table every sweepInterval. A tick that falls due during a sweep
// waits; any more are dropped, so sweeps never pile up.
asio::awaitable<void> Client::pruneSessions() {
  asio::steady_timer timer(loops_[0]->io);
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
