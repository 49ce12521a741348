// SPDX-License-Identifier: Apache-2.0
// The relay's side of a restart: serving what the last process of its
// service left in the store, and leaving its sessions to the next one.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include "error.h"
#include "listener.h"
#include "log.h"
#include "storenames.h"
#include "udpproxy.h"

namespace udpproxy {
namespace {

// A client's address in the form the listening socket of `family` sends to:
// an IPv6 socket that takes IPv4 sends to IPv4 clients at mapped
// addresses. False when the socket cannot reach it.
bool fitClient(ClientAddr& client, socklen_t& length, int family) {
  if (client.sa.sa_family == family) return true;
  if (family == AF_INET6) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = client.in4.sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, &client.in4.sin_addr, 4);
    client.in6 = mapped;
    length = sizeof mapped;
    return true;
  }
  if (!IN6_IS_ADDR_V4MAPPED(&client.in6.sin6_addr)) return false;
  sockaddr_in plain{};
  plain.sin_family = AF_INET;
  plain.sin_port = client.in6.sin6_port;
  std::memcpy(&plain.sin_addr, client.in6.sin6_addr.s6_addr + 12, 4);
  client.in4 = plain;
  length = sizeof plain;
  return true;
}

int familyOf(const UdpSocket& socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  return local.ss_family;
}

}  // namespace

TakenBack Client::takeBackHandedIn() {
  if (options_.inherited.empty()) return {};
  try {
    return takeBack(std::move(options_.inherited), laddr, raddr, static_cast<unsigned>(loops_.size()), options_.clock(),
                    options_.idleTimeout);
  } catch (const std::bad_alloc&) {
    // What was not sorted out yet stays open, unused: the start goes on.
    return {};
  }
}

std::size_t Client::adoptListeners(TakenBack& taken) {
  // Those that get their owner stay in the list, in place, whose index is
  // then the loop that reads each now.
  std::size_t adopted = 0;
  for (const auto l : taken.listeners) {
    std::unique_ptr<UdpSocket> conn(new (std::nothrow) UdpSocket(l.fd));
    if (!conn) {
      ::close(l.fd);
      ++taken.closed;
      continue;
    }
    if (adopted == 0) {
      proxyConn = std::move(conn);
    } else {
      loops_[adopted]->sharedConn = std::move(conn);
    }
    taken.listeners[adopted++] = l;
  }
  taken.listeners.resize(adopted);
  return adopted;
}

std::vector<std::unique_ptr<UdpSocket>> Client::listenAnew(std::size_t kept) {
  std::vector<std::unique_ptr<UdpSocket>> stored;
  auto conn = listenBeside(*options_.sys, *proxyConn);
  if (conn) {
    try {
      stored.reserve(kept);
    } catch (const std::bad_alloc&) {
      conn = std::unexpected(ENOMEM);
    }
  }
  if (!conn) {
    char room[failureRoom];
    std::string line(formatSocketError(room, "listen", boundAddr(*proxyConn).String(), conn.error()));
    logLine(line + "; serving the sockets handed in, on the address lists of their start until a stop and a start");
    return stored;
  }
  stored.push_back(std::exchange(proxyConn, std::move(*conn)));
  for (std::size_t i = 1; i < kept; ++i) stored.push_back(std::move(loops_[i]->sharedConn));
  return stored;
}

void Client::drainStored(std::vector<std::unique_ptr<UdpSocket>> stored, TakenBack& taken) {
  // After every new socket is bound, so that the group always has one to
  // give a client to.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (const int e = leaveSelection(*stored[i]); e != 0) stored[i]->logError("connect", e);
    Loop& loop = *loops_[i % loops_.size()];
    try {
      loop.draining.push_back({std::move(stored[i]), 0, i == 0});
    } catch (const std::bad_alloc&) {
      ++taken.closed;  // with what it held
      continue;
    }
    // Read first thing: what it holds came before anything the loop reads.
    loop.readLater(drainingToken);
  }
}

void Client::adoptSessions(TakenBack& taken) {
  const int family = familyOf(*proxyConn);
  for (auto& t : taken.sessions) {
    auto& name = t.name;
    // Fewer loops than listening sockets taken back, when some could not
    // have a socket of their own beside them.
    Loop& loop = *loops_[taken.loopOf(name.loop, static_cast<unsigned>(loops_.size())) % loops_.size()];
    // A reply leaves from the address its client sent to only where the
    // socket has several.
    if (!laddr.isUnspecified()) name.local = LocalAddr{};
    ClientAddr upstream{};
    socklen_t length = sizeof upstream;
    if (!fitClient(name.client, name.clientLength, family) || ::getsockname(t.fd, &upstream.sa, &length) != 0) {
      ::close(t.fd);
      ++taken.closed;
      continue;
    }
    std::shared_ptr<Session> session;
    try {
      session = std::make_shared<Session>(loop, t.fd, raddrText_, *loop.listener, &name.client.sa, name.clientLength,
                                          name.local, upstream);
    } catch (const std::bad_alloc&) {
      ::close(t.fd);
      ++taken.closed;
      continue;
    }
    session->activeAt(quietSinceTime(name));
    // Registered with its loop, which reads what its socket holds as soon as
    // it serves.
    if (loop.adopt(session) != 0) {
      ++taken.closed;
      continue;
    }
    char keyText[maxAddrText];
    std::shared_ptr<Session> other;
    // Two sockets for one client: the first serves it.
    if (table_.insertOrGet(keyOf(&name.client.sa, keyText), session, other) != session.get()) {
      loop.retire(*session);
      ++taken.closed;
    }
  }
  taken.sessions.clear();
}

void Client::releaseListeners(const TakenBack& taken) {
  if (!options_.forget) return;
  // Only the names of listening sockets and unknown ones: a session's socket
  // holds no address anyone binds.
  auto session = [](const std::string& name) { return std::holds_alternative<SessionName>(parseStoreName(name)); };
  // They stay in the list, for storeListeners to store again a socket
  // kept under a name forgotten here; forgetting one again is no harm.
  bool any = false;
  for (const auto& name : taken.forget) {
    if (session(name)) continue;
    options_.forget(name);
    any = true;
  }
  if (any && options_.settle) options_.settle();
}

void Client::storeListeners(const TakenBack& taken, bool handedIn, bool anew) {
  try {
    if (handedIn)
      logLine("took back " + std::to_string(table_.size()) + " sessions, closed " + std::to_string(taken.closed) +
              " sockets");
    keepListeners(taken, anew);
  } catch (const std::bad_alloc&) {
    // The store goes without: a crash then keeps less.
  }
}

void Client::keepListeners(const TakenBack& taken, bool anew) {
  if (!options_.keep) return;
  // What this process closed, serves as a session, drains or reads on
  // another loop than before leaves the store first; each loop's socket is
  // then stored under its index, unless it is there already. A crash while
  // the loops drain loses what the old sockets still hold.
  std::vector<std::string> forget = taken.forget;
  // One whose loop got no thread was closed with it.
  for (std::size_t i = 0; i < taken.listeners.size(); ++i)
    if (anew || taken.listeners[i].oldIndex != i || i >= loops_.size())
      forget.push_back(listenerName(taken.listeners[i].oldIndex));
  std::sort(forget.begin(), forget.end());
  forget.erase(std::unique(forget.begin(), forget.end()), forget.end());
  if (options_.forget)
    for (const auto& name : forget) options_.forget(name);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const std::string name = listenerName(static_cast<unsigned>(i));
    const bool stored = !anew && i < taken.listeners.size() && taken.listeners[i].oldIndex == i &&
                        !std::binary_search(forget.begin(), forget.end(), name);
    if (!stored) options_.keep(loops_[i]->listener->fd(), name);
  }
}

void Client::handOver(std::size_t most, std::size_t nameBytes) {
  try {
    handOverSome(most, nameBytes);
  } catch (const std::bad_alloc&) {
    // The sessions not handed over yet are lost to the next process.
  }
}

void Client::handOverLast(std::size_t most, std::size_t nameBytes) {
  try {
    if (options_.forget) {
      // A session pruned since it was handed over must not come back.
      for (auto it = handed_.begin(); it != handed_.end();) {
        if (table_.holds(*it->first)) {
          ++it;
          continue;
        }
        options_.forget(it->second);
        it = handed_.erase(it);
      }
    }
    handOverSome(most, nameBytes);
  } catch (const std::bad_alloc&) {
  }
}

void Client::handOverSome(std::size_t most, std::size_t nameBytes) {
  if (!options_.keep) return;
  // Each session with its last activity read once: the loops serve on and
  // move it meanwhile, and a sort on times that change under it has no
  // order to keep and runs off its ends.
  auto snapshot = table_.snapshot();
  if (!snapshot) return;
  auto& all = *snapshot;
  // The most recently active first: where not all fit, the quiet ones are
  // the ones left out.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::unordered_set<const Session*> done;
  std::size_t used = 0;
  for (const auto& [session, name] : handed_) {
    done.insert(session.get());
    used += name.size() + 1;
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) used += listenerName(static_cast<unsigned>(i)).size() + 1;
  const int64_t now = options_.clock();
  for (const auto& [active, session] : all) {
    if (handed_.size() >= most) return;
    // One that a sweep is about to remove stays behind.
    if (done.count(session.get()) != 0 || now - active > options_.idleTimeout.count()) continue;
    SessionName n;
    for (std::size_t i = 0; i < loops_.size(); ++i)
      if (loops_[i].get() == &session->loop()) n.loop = static_cast<unsigned>(i);
    n.client = session->caddr();
    n.clientLength = session->caddrLength();
    n.local = session->localNow();
    n.quietSince = static_cast<uint32_t>(std::max<int64_t>(0, active) / 1'000'000'000);
    std::string name = sessionName(n);
    if (used + name.size() + 1 > nameBytes) continue;
    used += name.size() + 1;
    options_.keep(session->conn().fd(), name);
    handed_.emplace_back(session, std::move(name));
  }
}

}  // namespace udpproxy
