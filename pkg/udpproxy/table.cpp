// The session table: finding or making a client's session, and the pruner
// that removes the idle ones.
#include <new>

#include "log.h"
#include "selfloop.h"
#include "udpproxy.h"

namespace udpproxy {

Session* Client::sessionFor(Loop& loop, const ReceiveBatch& batch, unsigned i, std::shared_ptr<Session>& held) {
  const sockaddr* caddr = batch.sender(i);
  char keyText[maxAddrText];
  const std::string_view key = formatAddr(caddr, keyText);
  {
    // Looked up again: an earlier datagram of the batch may have made it.
    const std::shared_lock lock(mutex);
    if (auto it = sessions.find(key); it != sessions.end()) {
      if (&it->second->loop != &loop) held = it->second;
      return it->second.get();
    }
    // A datagram from one of the relay's own upstream sockets would open a
    // session that sends to itself, and so on without end.
    if (upstreams.find(key) != upstreams.end()) {
      loop.counters.inDropped.add();
      return nullptr;
    }
  }
  const LocalAddr to = batch.destination(i);
  if (fromListener(laddr, port_, caddr, to)) {
    loop.counters.inDropped.add();
    return nullptr;
  }
  // The socket is opened without the lock. The session lives on the loop
  // that its client reaches.
  auto created = createSession(caddr, batch.senderLength(i), to, raddr, *loop.listener, loop);
  if (!created) {
    logLine(created.error().description);
    loop.counters.dialFailed.add();
    loop.counters.inDropped.add();
    return nullptr;
  }
  const auto& session = *created;
  char upstreamText[maxAddrText];
  const std::string_view upstream = formatAddr(&session->upstream.sa, upstreamText);
  Session* found = session.get();
  try {
    const std::unique_lock lock(mutex);
    auto [it, inserted] = sessions.try_emplace(std::string(key), session);
    if (inserted) {
      try {
        upstreams.emplace(upstream);
      } catch (const std::bad_alloc&) {
        sessions.erase(it);
        throw;
      }
      loop.counters.created.add();
    } else {
      // Another loop made one for the client meanwhile, which only happens
      // when the system moves the client to another socket: that one serves
      // it.
      found = it->second.get();
      if (&found->loop != &loop) held = it->second;
    }
  } catch (const std::bad_alloc&) {
    found = nullptr;
    loop.counters.inDropped.add();
  }
  if (found != session.get()) session->retire();
  return found;
}

void Client::pruneSessions() {
  const int64_t now = options_.clock();
  const int64_t idleLimit = options_.idleTimeout.count();
  auto& counters = loops_[0]->counters;
  {
    const std::unique_lock lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto& session = it->second;
      // Exactly the limit is not yet idle. A session its loop cannot be
      // handed to stays for the next sweep.
      if (now - session->updateTime.load(std::memory_order_relaxed) <= idleLimit || !session->loop.retire(session)) {
        ++it;
        continue;
      }
      char upstreamText[maxAddrText];
      if (auto up = upstreams.find(formatAddr(&session->upstream.sa, upstreamText)); up != upstreams.end())
        upstreams.erase(up);
      it = sessions.erase(it);
      counters.pruned.add();
    }
  }
  if (options_.onSweep) options_.onSweep();
}

void Client::closeAll() {
  // Only once every loop has stopped: each session is closed as its own
  // loop would.
  for (auto& [key, session] : sessions) session->retire();
  sessions.clear();
  upstreams.clear();
  for (auto& loop : loops_)
    for (auto& session : loop->takeRetired()) session->retire();
}

}  // namespace udpproxy
