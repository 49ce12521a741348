// SPDX-License-Identifier: Apache-2.0
// The relay's side of a restart: serving what the last process of its
// service left, and leaving its sessions to the next one.
#include "restart.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "error.h"
#include "listener.h"
#include "log.h"
#include "loop.h"
#include "offload.h"
#include "transparent.h"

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

std::size_t Restart::takeBack() {
  handedIn_ = !options_.handedIn.empty();
  if (!handedIn_) return 0;
  taken_ = udpproxy::takeBack(std::exchange(options_.handedIn, {}), laddr_, raddr_,
                              static_cast<unsigned>(loops_.size()), options_.clock(), options_.idleTimeout);
  // The earlier process's shortage, as though room was wanted just now.
  if (taken_.shortageSince != 0) room_.takeBack(std::clamp<int64_t>(taken_.shortageSince, 1, taken_.now), taken_.now);
  const std::size_t kept = adoptListeners(taken_);
  // Its copy of a listening socket that this process closed would still
  // hold the address or share its port.
  if (options_.release) options_.release();
  return kept;
}

std::size_t Restart::adoptListeners(TakenBack& taken) {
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
      proxyConn_ = std::move(conn);
    } else {
      loops_[adopted]->sharedConn = std::move(conn);
    }
    taken.listeners[adopted++] = l;
  }
  taken.listeners.resize(adopted);
  return adopted;
}

std::vector<std::unique_ptr<UdpSocket>> Restart::listenAnew(std::size_t kept) {
  std::vector<std::unique_ptr<UdpSocket>> stored;
  auto conn = listenBeside(*options_.sys, *proxyConn_);
  if (conn) {
    try {
      stored.reserve(kept);
    } catch (const std::bad_alloc&) {
      conn = std::unexpected(ENOMEM);
    }
  }
  if (!conn) {
    char room[failureRoom];
    std::string line(formatSocketError(room, "listen", boundAddr(*proxyConn_).String(), conn.error()));
    logLine(line + "; serving the sockets handed in, on the address lists of their start until a stop and a start");
    return stored;
  }
  stored.push_back(std::exchange(proxyConn_, std::move(*conn)));
  for (std::size_t i = 1; i < kept; ++i) stored.push_back(std::move(loops_[i]->sharedConn));
  return stored;
}

void Restart::drainStored(std::vector<std::unique_ptr<UdpSocket>> stored) {
  TakenBack& taken = taken_;
  // After every new socket is bound, so that the group always has one to
  // give a client to.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (const int e = leaveSelection(*stored[i]); e != 0) stored[i]->logError("connect", e);
    // Sending as the clients, each datagram must say where it came in,
    // those of an earlier process that did not ask for it too (from now
    // on: what they queued before says nothing, and is not sent as).
    if (options_.clientAddress == ClientAddress::transparent)
      (void)keepDestinations(stored[i]->fd(), boundAddr(*stored[i]).family());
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

Restart::Adopted Restart::adoptSessions(Loop& loop) {
  const TakenBack& taken = taken_;
  const int family = familyOf(*proxyConn_);
  const auto loops = static_cast<unsigned>(loops_.size());
  unsigned closed = 0, adopted = 0;
  auto close = [&closed](int fd) {
    ::close(fd);
    ++closed;
  };
  for (const auto& t : taken.sessions) {
    SessionRecord r = t.record;
    // Fewer loops than listening sockets taken back, when some could not
    // have a socket of their own beside them.
    if (loops_[taken.loopOf(r.loop, loops) % loops].get() != &loop) continue;
    // A reply leaves from the address its client sent to only where the
    // socket has several.
    if (!laddr_.isUnspecified()) r.local = LocalAddr{};
    ClientAddr upstream{};
    socklen_t length = sizeof upstream;
    socklen_t clientLength = r.clientLength;
    // A socket that sent as its client serves only a relay that still does,
    // and one that sent as the relay only a relay that does too: the target
    // is told of each client what the relay is set to tell it.
    if (!taken.serves(t) || !fitClient(r.client, clientLength, family) ||
        ::getsockname(t.fd, &upstream.sa, &length) != 0 ||
        !sendsAs(t.fd, upstream, &r.client.sa, options_.clientAddress == ClientAddress::transparent)) {
      close(t.fd);
      continue;
    }
    std::shared_ptr<Session> session;
    try {
      session = std::make_shared<Session>(loop, t.fd, target_, &r.client.sa, clientLength, r.local, upstream);
    } catch (const std::bad_alloc&) {
      close(t.fd);
      continue;
    }
    // Times of another process, within what this one can have seen.
    const int64_t last = std::clamp<int64_t>(r.lastActive, 0, taken.now);
    const int64_t born = std::clamp<int64_t>(r.born, 0, last);
    session->resume({born, std::clamp(r.fromClient, born, last), r.replied != 0}, last);
    // Registered with its loop, which reads what its socket holds as soon as
    // it serves.
    if (loop.adopt(session) != 0) {
      ++closed;
      continue;
    }
    char keyText[maxAddrText];
    std::shared_ptr<Session> other;
    // Two sockets for one client: the first serves it.
    if (table_.insertOrGet(keyOf(&r.client.sa, keyText), session, other) != session.get()) {
      loop.retire(*session);
      ++closed;
      continue;
    }
    ++adopted;
  }
  return {adopted, closed};
}

void Restart::keepListeners(Adopted taken) {
  taken.closed += taken_.closed;
  // Its records and the descriptors they named are the sessions' now.
  taken_ = {};
  if (handedIn_) {
    char line[96];
    std::snprintf(line, sizeof line, "took back %u sessions, closed %u sockets", taken.sessions, taken.closed);
    logLine(line);
  }
  if (!options_.keepListener) return;
  for (std::size_t i = 0; i < loops_.size(); ++i)
    options_.keepListener(static_cast<unsigned>(i), loops_[i]->listener->fd());
}

std::expected<SentSessions, int> Restart::handOver() {
  // Each session with its last activity read once, the kernel's too: a
  // session busy only there would be handed over as idle since the last
  // sweep, and placed among the quiet ones.
  if (offload_) (void)offload_->refresh();
  auto snapshot = table_.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  auto& all = *snapshot;
  // The most recently active first: where not all fit, the quiet ones are
  // the ones left out.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SessionRecord> records;
  std::vector<int> sockets;
  try {
    records.reserve(all.size());
    sockets.reserve(all.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  const int64_t now = options_.clock();
  for (const auto& [active, session] : all) {
    // One that a sweep is about to remove stays behind.
    if (now - active > options_.idleTimeout.count()) continue;
    SessionRecord& r = records.emplace_back();
    for (std::size_t i = 0; i < loops_.size(); ++i)
      if (loops_[i].get() == &session->loop()) r.loop = static_cast<uint32_t>(i);
    r.client = session->caddr();
    r.clientLength = session->caddrLength();
    r.local = session->localNow();
    r.lastActive = active;
    const auto h = session->history();
    r.born = h.born;
    r.fromClient = h.fromClient;
    r.replied = h.replied ? 1 : 0;
    sockets.push_back(session->conn().fd());
  }
  // A shortage under way goes on in the next process: what a flood made
  // before the restart is no older than the shortage there either.
  auto sent = sendSessions(records, sockets, room_.handedOver(now));
  char line[256];
  char room[128];
  if (!sent) {
    const auto why = systemReason(sent.error(), room);
    std::snprintf(line, sizeof line, "handing over %zu sessions: %.*s; the next process starts without them",
                  records.size(), static_cast<int>(why.size()), why.data());
  } else if (sent->sessions < records.size()) {
    const auto why = systemReason(sent->error, room);
    std::snprintf(line, sizeof line, "handed over %zu of %zu sessions, the most recently active: %.*s", sent->sessions,
                  records.size(), static_cast<int>(why.size()), why.data());
  } else {
    std::snprintf(line, sizeof line, "handed over %zu sessions", sent->sessions);
  }
  logLine(line);
  return sent;
}

}  // namespace udpproxy
