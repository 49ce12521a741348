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

// The listening socket's receive buffer, in bytes.
constexpr int listenBuffer = 8 << 20;
// Up to this many datagrams from one read are sent by the receive loop
// itself.
constexpr int inlineSends = 1;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A client's datagram on its way to the session's loop.
struct Forward {
  std::shared_ptr<Session> session;
  Datagram buf;
};

// Sends one batch's datagrams for the sessions of one loop, and empties the
// list. Each client's datagrams go together, in the order they came.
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
  // Bursts from many clients at once overflow the default receive buffer
  // before the loop gets to them. Beyond the system's cap only a privileged
  // process may go; without the privilege the capped size stays.
  if (::setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &listenBuffer, sizeof listenBuffer) != 0)
    (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &listenBuffer, sizeof listenBuffer);
  if (::bind(*fd, bindAddr.sa(), bindAddr.length) != 0) return listenError(errno);
  if (auto ec = conn->adopt(bindAddr.family()); ec) return listenError(ec.value());
  return conn;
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
  // Sessions and sockets go before the loops they are registered with, and
  // loop 0, whose tasks may hold sessions of every other loop, goes first.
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
  for (auto& loop : loops_) loop->replies = std::make_unique<ReplyBatch>(loop->io, *proxyConn);

  asio::co_spawn(io, pruneSessions(), asio::detached);
  asio::co_spawn(io, serve(), asio::detached);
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

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    try {
      threads.emplace_back(runLoop, std::ref(loops_[i]->io), options_.spin);
    } catch (const std::system_error&) {
      // Without its thread a loop's sessions would never be served.
      loops_.resize(i);
      break;
    }
  }
  runLoop(io, options_.spin);
  for (auto& t : threads) t.join();
  return {};
}

void Client::Stop() {
  for (auto& loop : loops_) loop->io.stop();
}

// The receive loop: every datagram from a client goes to a send of that
// client's session.
asio::awaitable<void> Client::serve() {
  ReceiveBatch batch(receiveBatch, maxRequest, true);
  // Datagrams bound for the sessions of each loop, handed over once a batch.
  std::vector<std::vector<Forward>> handoff(loops_.size());
  co_await batch.readUntilClosed(*proxyConn, receiveRounds, [this, &batch, &handoff](unsigned n) {
    // This loop sends for its own sessions. A light load leaves it time to
    // send for all, which saves a hand-over; under a heavy one each loop's
    // thread sends for its sessions.
    const bool sendHere = n <= inlineSends;
    for (unsigned i = 0; i < n; ++i) {
      // A datagram that gets no session stays where it is, and its buffer
      // takes the next one.
      auto session = sessionFor(batch.sender(i), batch.senderLength(i));
      if (!session) continue;
      if (sendHere) {
        (void)session->proxyTo(batch.take(i));
      } else {
        const auto loop = session->loop;
        handoff[loop].push_back({std::move(session), batch.take(i)});
      }
    }
    if (!handoff[0].empty()) sendForwards(handoff[0]);
    for (std::size_t loop = 1; loop < handoff.size(); ++loop) {
      if (handoff[loop].empty()) continue;
      asio::post(loops_[loop]->io, [forwards = std::move(handoff[loop])]() mutable { sendForwards(forwards); });
      handoff[loop].clear();
    }
  });
}

std::shared_ptr<Session> Client::sessionFor(const sockaddr* caddr, socklen_t caddrLength) {
  char keyText[maxAddrText];
  const std::string_view key = formatAddr(caddr, keyText);
  {
    const std::shared_lock lock(mutex);
    if (auto it = sessions.find(key); it != sessions.end()) return it->second;
  }
  // The socket is opened without the lock; only this loop inserts, so the
  // key is still absent afterwards. Sessions are dealt to the loops in turn,
  // this one included.
  const unsigned loop = static_cast<unsigned>(nextLoop_++ % loops_.size());
  auto created = createSession(caddr, caddrLength, raddr, *proxyConn, loops_[loop]->io, *loops_[loop]->replies);
  if (!created) {
    logLine(created.error().description);
    return nullptr;
  }
  (*created)->loop = loop;
  const std::unique_lock lock(mutex);
  return sessions.emplace(std::string(key), std::move(*created)).first->second;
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
