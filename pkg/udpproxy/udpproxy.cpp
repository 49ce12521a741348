// SPDX-License-Identifier: Apache-2.0
// The relay put together from its parts: its start, its threads, its stop,
// its figures and the end of its sessions.
#include "udpproxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <latch>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "cpus.h"
#include "listener.h"
#include "log.h"
#include "offload.h"
#include "replies.h"
#include "route.h"
#include "rules.h"
#include "selfloop.h"
#include "transparent.h"

namespace udpproxy {
Client::Client(UdpAddr l, UdpAddr r, Options options, std::vector<std::unique_ptr<Loop>> loops)
    : loops_(std::move(loops)),
      options_(std::move(options)),
      laddr(std::move(l)),
      raddr(std::move(r)),
      raddrText_(raddr.String()) {}

Client::~Client() {
  // Sessions and sockets go before the loops they are registered with.
  closeAll();
  proxyConn.reset();
  for (auto& loop : loops_) loop.reset();
}

Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options) {
  auto laddr = resolveUdpAddr(port);
  if (!laddr) return std::unexpected(laddr.error());
  auto raddr = resolveUdpAddr(target);
  if (!raddr) return std::unexpected(raddr.error());
  // Sending as the clients is refused now, not by every session later: a
  // relay that sent as itself instead would pass the target's trust in a
  // client's address to whoever reaches the relay.
  if (options.clientAddress == ClientAddress::transparent) {
    if (const auto [e, routes] = sendsAsClients(raddr->family()); e != 0) {
      std::string why = routes       ? "asking the routes for clients' addresses: " + systemReason(e)
                        : e == EPERM ? "needs CAP_NET_RAW or CAP_NET_ADMIN (" + systemReason(e) + ")"
                                     : systemReason(e);
      return std::unexpected(Error{"env TARNWICK_CLIENT_ADDRESS transparent: " + why});
    }
  }
  const unsigned threads = options.threads != 0 ? options.threads : usableThreads();
  // io_uring only when asked for: here it serves no faster than epoll on
  // several cores and slower on one. It is tried for real, here and by
  // every loop's ring, and where it cannot run the start fails.
  const bool rings = options.engine == Engine::ioUring;
  if (rings) {
    if (auto works = Ring::works(); !works)
      return std::unexpected(Error{"env TARNWICK_ENGINE io_uring: " + works.error()});
  }
  // Each loop's descriptors are made now, so that a relay short of
  // descriptors later cannot fail to make them in the middle of serving.
  std::vector<std::unique_ptr<Loop>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    auto loop = Loop::make(*options.sys, options.clock, rings);
    if (!loop && rings && loops.empty())
      return std::unexpected(Error{"env TARNWICK_ENGINE io_uring: " + loop.error().description});
    // Short of descriptors or of the rings' memory part way: as many
    // loops as were made.
    if (!loop) {
      if (loops.empty()) return std::unexpected(loop.error());
      break;
    }
    loops.push_back(std::move(*loop));
  }
  return std::make_unique<Client>(std::move(*laddr), std::move(*raddr), std::move(options), std::move(loops));
}

Result<void> Client::ListenAndServe() {
  // Sockets that the service's last process handed in. Its listening
  // sockets keep, for as long as they live, the address filters of the
  // cgroup they were made in: this process binds its own beside them, on
  // the same port, so that the unit's lists of now apply, and reads what
  // they queued meanwhile before it closes them. Where it cannot, they
  // serve as they are.
  const std::size_t kept = restart_.takeBack();
  auto stored = kept != 0 ? restart_.listenAnew(kept) : std::vector<std::unique_ptr<UdpSocket>>{};
  const bool anew = !stored.empty();
  if (kept == 0) {
    auto conn = listenUdp(*options_.sys, laddr);
    if (!conn) return std::unexpected(conn.error());
    proxyConn = std::move(*conn);
  }
  // Sessions bound to clients' own addresses share the listening port
  // with it, for a client that sends from that port; shareListening marks
  // the socket so too, where there are loops besides.
  if (options_.clientAddress == ClientAddress::transparent) {
    const int on = 1;
    (void)::setsockopt(proxyConn->fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  const UdpAddr bound = boundAddr(*proxyConn);
  port_ = bound.port();
  if (reachesItself(laddr, port_, raddr))
    return std::unexpected(Error{"target " + raddr.String() + ": the relay's own listening address"});
  if (options_.offload && options_.clientAddress == ClientAddress::proxyV2) {
    // The kernel path relays the datagram as it came: it has no header to
    // write before it.
    logLine("offload off, relaying by sockets alone: TARNWICK_CLIENT_ADDRESS puts a header before each datagram");
  } else if (options_.offload && options_.clientAddress == ClientAddress::transparent) {
    // Nor does it send from the client's own address.
    logLine("offload off, relaying by sockets alone: TARNWICK_CLIENT_ADDRESS sends from each client's own address");
  } else if (options_.offload) {
    startOffload();
  }

  // A loop without a socket would leave the clients that reach it unserved,
  // so it goes now; so does one without a thread, below, with its socket.
  const std::size_t own = anew ? 1 : std::max<std::size_t>(kept, 1);
  loops_.resize(own + shareListening(*options_.sys, *proxyConn, std::span(loops_).subspan(own)));
  const auto keep = laddr.isUnspecified() ? ReceiveBatch::Keep::sendersAndDestinations : ReceiveBatch::Keep::senders;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    auto& loop = *loops_[i];
    loop.listener = i == 0 ? proxyConn.get() : loop.sharedConn.get();
    loop.replies = std::make_unique<ReplyBatch>(loop, *loop.listener);
    loop.requests = std::make_unique<ReceiveBatch>(receiveBatch, maxRequest, keep);
    if (options_.clientAddress == ClientAddress::transparent) {
      // Each loop judges its new clients by their routes, and by the
      // interface each datagram came in on, which the listening sockets
      // tell on every listen then.
      loop.clientRoutes = std::make_unique<Routes>();
      if (!loop.clientRoutes->ok())
        return std::unexpected(
            Error{"env TARNWICK_CLIENT_ADDRESS transparent: asking the routes for clients' addresses: " +
                  systemReason(errno)});
      if (const int e = keepDestinations(loop.listener->fd(), bound.family()); e != 0)
        return std::unexpected(socketError("listen", laddr.String(), e));
    }
    if (const int e = loop.watch(loop.listener->fd(), listenerToken); e != 0)
      return std::unexpected(socketError("listen", laddr.String(), e));
  }
  auto& first = *loops_[0];
  pruner_.runOn(first);
  room_.tellOn(first);
  serving_.listening(bound, first);
  auto prune = first.addTimer(pruneToken, options_.sweepInterval);
  if (!prune) return std::unexpected(Error{"pruner: " + systemReason(prune.error())});
  if (auto tell = first.addTimer(tellToken, {}); !tell)
    return std::unexpected(Error{"log: " + systemReason(tell.error())});
  if (options_.onStatus) {
    if (auto status = first.addTimer(statusToken, options_.statusInterval); !status)
      return std::unexpected(Error{"status: " + systemReason(status.error())});
  }

  // The threads start before the loops are given what was handed in, and
  // serve once they have it: a loop that gets no thread goes before any
  // session or socket to drain is put on it, and the sessions of its old
  // index go to the loops that serve. Each loop takes back its sessions on
  // its own thread, beside the others (a restart's ten thousand sockets'
  // checks and registrations), and none serves before all have: a client
  // whose session another loop has yet to take would get a new one.
  std::latch ready(1);
  std::optional<std::latch> adopted;
  std::atomic<unsigned> adoptedSessions{0}, closed{0};
  std::vector<std::thread> threads;
  try {
    threads.reserve(loops_.size() - 1);
  } catch (const std::bad_alloc&) {
    loops_.resize(1);
  }
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    bool started = false;
    try {
      started = options_.startThread(threads.emplace_back(),
                                     [this, &loop = *loops_[i], &ready, &adopted, &adoptedSessions, &closed] {
                                       ready.wait();
                                       // Its ring is this thread's alone from now on.
                                       if (loop.ring) (void)loop.ring->start();
                                       const auto mine = restart_.adoptSessions(loop);
                                       adoptedSessions += mine.sessions;
                                       closed += mine.closed;
                                       adopted->arrive_and_wait();
                                       serving_.serve(loop);
                                     });
    } catch (const std::bad_alloc&) {
    }
    if (!started) {
      threads.pop_back();
      loops_.resize(i);
      break;
    }
  }
  restart_.drainStored(std::move(stored));
  adopted.emplace(static_cast<std::ptrdiff_t>(loops_.size()));
  ready.count_down();
  if (first.ring) (void)first.ring->start();
  const auto mine = restart_.adoptSessions(first);
  adoptedSessions += mine.sessions;
  closed += mine.closed;
  adopted->arrive_and_wait();
  restart_.keepListeners({adoptedSessions.load(), closed.load()});
  settled_.store(true, std::memory_order_release);
  if (options_.onListening) options_.onListening(bound);
  serving_.serve(first);
  for (auto& t : threads) t.join();
  // Every session looked at, so that what was entered before the stop is
  // relayed in the kernel after it, and handed over as it stands.
  if (offload_) offload_->settle();
  return {};
}

void Client::startOffload() {
  std::string told;
  const OffloadSettings settings{options_.offloadFault, options_.clock, options_.onKernelLook, options_.onKernelEntered,
                                 options_.kernelRoutesEvery};
  auto started = Offload::start(laddr, port_, raddr, settings, told);
  if (!started) {
    std::string line = "offload off, relaying by sockets alone: ";
    line += started.error();
    logLine(line);
    return;
  }
  offload_ = std::move(*started);
  table_.offloadTo(offload_.get());
  std::string line = "offload on: established sessions relayed in the kernel at ";
  line += std::to_string(offload_->attached());
  line += offload_->attached() == 1 ? " interface" : " interfaces";
  if (!told.empty()) {
    line += "; not at ";
    line += told;
    line += ", where datagrams take the sockets";
  }
  logLine(line);
}

bool startSystemThread(std::thread& thread, std::function<void()> run) {
  try {
    thread = std::thread(std::move(run));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Client::Stop() {
  for (auto& loop : loops_) {
    loop->stopping.store(true, std::memory_order_relaxed);
    loop->wake();
  }
}

std::string_view Client::engine() const { return !loops_.empty() && loops_[0]->ring ? "io_uring" : "epoll"; }

Stats Client::stats() const {
  Stats s;
  if (settled_.load(std::memory_order_acquire)) {
    for (const auto& loop : loops_) loop->counters.addTo(s);
    if (offload_) offload_->addTo(s);
  }
  s.sessions = table_.size();
  s.logDropped = logDropped();
  return s;
}

void Client::logStats() {
  auto& first = *loops_[0];
  first.statsWanted.store(true, std::memory_order_relaxed);
  first.wake();
}

void Client::closeAll() {
  // Only once every loop has stopped: each session is closed as its own
  // loop would.
  table_.clear();
  for (auto& loop : loops_) loop->closeRetired();
}

std::expected<SentSessions, int> Client::handOver() { return restart_.handOver(); }

}  // namespace udpproxy
