// SPDX-License-Identifier: Apache-2.0
// One event loop: an epoll set, run by one thread, whose events point at
// their owners (the loop's listening socket, its own descriptors, or a
// session). Each socket is registered once, edge-triggered; writability is
// asked for only while a socket is full. On the io_uring engine the
// sockets' datagrams come by the loop's ring instead, and the epoll set,
// watched by the ring, brings the rest. The loop owns the rule of reading
// (when a socket is read again) and its sessions' lives.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"
#include "ratelimit.h"
#include "receive.h"
#include "ring.h"
#include "ringsend.h"
#include "rules.h"
#include "socket.h"
#include "stats.h"
#include "syscalls.h"

namespace udpproxy {

class Session;
class ReplyBatch;
class Routes;

// What an event points at, where it is not a session.
enum Token : uint64_t {
  listenerToken = 0,
  wakeToken,
  pruneToken,
  statusToken,
  tellToken,      // the line of sessions ended early is due
  drainingToken,  // the loop's sockets left by an earlier process, all of them
  lastToken = drainingToken
};

// How a socket's turn at Loop::read ended: it was found empty, its last
// batch was short (most likely empty now, but not seen so), or it is to be
// read again.
enum class ReadEnd : uint8_t { empty, shortBatch, again };

class Loop {
 public:
  // Opens the loop's poller and the descriptor that wakes it, and its ring
  // when `ring` (the io_uring engine); a ring that cannot be had fails with
  // why.
  static Result<std::unique_ptr<Loop>> make(const SysCalls& sys, Clock clock, bool ring = false);
  Loop(const SysCalls& sys, Clock clock, int epoll, int wake);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // Registers `fd` for reading, and for writing when `writable`, with its
  // events pointing at `token`. Returns 0 or errno.
  int watch(int fd, uint64_t token, bool writable = false);
  // Changes whether the loop hears that `fd` is writable.
  int rewatch(int fd, uint64_t token, bool writable);
  void unwatch(int fd);
  // A periodic timer whose ticks point at `token` (pruneToken, statusToken
  // or tellToken), owned by the loop; a period of 0 makes one that ticks
  // only once armed. Returns its descriptor or errno.
  std::expected<int, int> addTimer(uint64_t token, std::chrono::nanoseconds period);
  int timer(uint64_t token) const { return timers_[token - pruneToken]; }
  // Has a timer made with a period of 0 tick once, `after` from now; from
  // any thread.
  void armTimer(uint64_t token, std::chrono::nanoseconds after);

  // Waits for events. Once it has had some it polls without sleeping for
  // `spin`: the next datagram, most often the reply to the one just sent,
  // tends to come sooner than a sleeping thread can be woken. With `busy`
  // work of the caller's waiting, or sockets to read again, it only polls.
  // Sets `now`.
  // On a ring, the events come by its completions instead: none here.
  std::span<epoll_event> wait(bool busy, std::chrono::nanoseconds spin);
  // The epoll set's events, on a ring, without waiting; and whether it
  // held more than that read took, to be read again without a word of the
  // ring's.
  std::span<epoll_event> events();
  bool eventsDue() const noexcept { return eventsDue_; }
  int epollFd() const { return epoll_; }
  // On a ring: whether the round had completions.
  void worked(bool any) noexcept { worked_ = any; }

  // Wakes the loop from any thread, or from a signal handler.
  void wake();

  // The one way a socket of the loop is read: up to `rounds` batches into
  // `batch`, each handed to `take(batch, n)`. A socket that still holds
  // datagrams when its turn is over is read again next round; one whose
  // reads keep failing, after a pause, so that it cannot spin the loop.
  // `token` is the socket's (listenerToken, drainingToken or its
  // session's).
  template <typename Take>
  ReadEnd read(uint64_t token, const UdpSocket& socket, ReceiveBatch& batch, int rounds, Take take);
  // What a ring's completion of the receive of `token` (its socket
  // `socket`, its state `state`) says: the datagram it holds, put in slot
  // `i` of `batch`, true; or nothing. Arms the receive again, or pauses it
  // as Loop::read pauses a failing socket, or lets it end when the socket
  // is going. The completion's buffer is given back.
  bool heard(const Ring::Completion& c, Receiving& state, const UdpSocket& socket, ReceiveBatch& batch, unsigned i);
  // Arms the ring's receive of `token` on `socket` unless it is armed, or
  // going, or the loop stops.
  void arm(uint64_t token, const UdpSocket& socket, Receiving& state);
  // Ends every receive of the ring and takes what they bring meanwhile,
  // handed to `each`, for a bounded time: at a stop, before the sockets
  // are handed over, so that no datagram is read by a loop that no longer
  // serves.
  template <typename Each>
  void quiesce(Each each);
  // Lets go of the sessions closed while their receive was still armed,
  // whose ends have come since (or all, once the loop stops).
  void releaseClosed();
  // Has the socket of `token` read again next round: its turn was cut short.
  void readLater(uint64_t token) noexcept;
  // Reads each session whose turn is due this round; returns which of the
  // loop's other sockets are due too, for their reader.
  struct Due {
    bool listener = false;
    bool draining = false;
  };
  Due readDue();

  // A new session's life on this loop: its socket is registered and the loop
  // holds it until it is retired.
  int adopt(std::shared_ptr<Session> session);
  // Hands a session that has left the table to this loop, from any thread:
  // the loop closes it once it is done with the events at hand, so no
  // datagram of the round refers to a closed session. Needs no memory.
  void retire(Session& session);
  // Reads the wake-up, and closes the sessions handed over: its reader stops,
  // what waits to be sent is dropped and counted, sends still under way on
  // other loops fail. On the loop's thread, or once it has stopped.
  void closeRetired();
  // Retires one of this loop's sessions that has left the table to make
  // room for a new client, on the loop's thread: its local port is given
  // back at once (its socket, disconnected, is closed with the retired), so
  // that the client that needs it can be served in the same round.
  void endEarly(Session& session);
  // The descriptor the loop keeps in reserve, for a new client that finds
  // none while the sessions ended for it still hold theirs: closed, so that
  // the next one opened takes its place. False when it is spent; it is made
  // again once the retired are closed.
  bool spendSpare();

  const SysCalls& sys;
  const Clock clock;
  int64_t now = 0;     // on `clock`, read once a round
  uint64_t round = 0;  // counted by wait()
  Counters counters;
  // The last rounds in which a new client found no room: one in which room
  // was made for it (and how often), and one in which even that did not
  // serve it. Room is made a few times a round at most, and a dial that
  // failed for want of it is not tried again in the same round.
  uint64_t roomMadeIn = ~uint64_t{0};
  unsigned roomsMade = 0;  // in that round
  uint64_t roomlessIn = ~uint64_t{0};
  // The lines of failed dials the loop tells.
  RateLimit dialTold;

  // The socket on the listening address this loop reads (its own for loops
  // 1 and up, the client's proxyConn for loop 0), the loop's replies and
  // its receive buffers, owned by the loop.
  std::unique_ptr<UdpSocket> sharedConn;
  UdpSocket* listener = nullptr;
  uint32_t listenerDrops = 0;  // the system's count of datagrams it dropped on it
  // Listening sockets an earlier process of the service left, out of the
  // address's selection now (connected elsewhere) but holding what clients
  // sent before: read as the listening socket is, through drainingToken,
  // and closed once found empty.
  struct Draining {
    std::unique_ptr<UdpSocket> socket;
    uint32_t drops = 0;
    bool relaysGroupCopies = false;  // was loop 0's
  };
  std::vector<Draining> draining;
  std::unique_ptr<ReplyBatch> replies;
  std::unique_ptr<ReceiveBatch> requests;
  // Where the loop's reply readers read, one session at a time.
  ReceiveBatch replyReads;
  // Where the loop asks whether a new client's address is its host's own,
  // when its sessions send as their clients; made at the start.
  std::unique_ptr<Routes> clientRoutes;
  // The loop's io_uring, on that engine, and where its listening socket's
  // receive stands.
  std::unique_ptr<Ring> ring;
  std::unique_ptr<RingSends> ringSends;  // its messages, where memory was had
  Receiving listening;
  // Whether the ring still takes new requests: not once the loop stops.
  bool ringTakes() const noexcept { return ring && !ringEnding_; }
  uint32_t ringLost = 0;  // the ring's count of completions it had no room for

  std::atomic<bool> stopping{false};
  std::atomic<bool> statsWanted{false};
  // Where the stats line is formed, with its room kept from the start.
  std::string statsText;

 private:
  static constexpr int maxEvents = 64;
  // Replies read from one session's socket by one system call. A client
  // with several requests in flight often has several replies waiting.
  static constexpr unsigned replyBatch = 8;

  // Where a socket stands in the lists of those to read again.
  enum ReadState : uint8_t { notDue = 0, dueNext, duePaused };
  // A list of sessions through their loopHold().nextRead, in order, and whether the
  // listening socket and the draining ones are on it too.
  struct ReadList {
    Session* head = nullptr;
    Session** tail = &head;
    bool listener = false;
    bool draining = false;
    ReadList() = default;
    ReadList(const ReadList&) = delete;  // `tail` points into the list itself
    bool empty() const { return head == nullptr && !listener && !draining; }
    void append(Session& s);
    // Empties the list; returns its first session.
    Session* take() {
      listener = false;
      draining = false;
      tail = &head;
      return std::exchange(head, nullptr);
    }
  };
  void due(uint64_t token, ReadState state) noexcept;
  void unlinkRead(Session& session) noexcept;
  // Ends a session's life on the loop.
  void close(Session& session);
  // Whether the ring still holds a receive or a send of `session`, whose
  // completions point at it.
  static bool ringHolds(Session& session) noexcept;
  // Whether `token`'s socket is read by the ring.
  bool onRing(uint64_t token) const { return ring && (token == listenerToken || token > lastToken); }

  int epoll_;
  int wake_;
  std::array<int, 3> timers_{-1, -1, -1};
  int spare_ = -1;
  bool worked_ = false;   // whether the last round had events
  int64_t lastWork_ = 0;  // when the last round with events ended, on the real clock
  std::array<epoll_event, maxEvents> events_{};
  ReadList next_;            // read next round
  ReadList paused_;          // read once the pause is over
  int64_t pauseEnds_ = 0;    // on the real clock
  bool ringEnding_ = false;  // the loop stops: nothing new on the ring
  bool ringDone_ = false;    // and its ring's completions are no longer read
  bool eventsDue_ = false;   // the epoll set held more events than one read takes
  std::mutex retiredMutex_;
  Session* retired_ = nullptr;  // a list through loopHold().nextRetired
  // Closed, held until their receive's last completion: through
  // loopHold().nextRetired too, on the loop's thread.
  Session* closed_ = nullptr;
};

// How long a socket whose reads fail waits before it is read again, unless
// a datagram comes first.
inline constexpr std::chrono::milliseconds failingPause{10};

template <typename Take>
ReadEnd Loop::read(uint64_t token, const UdpSocket& socket, ReceiveBatch& batch, int rounds, Take take) {
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    auto n = batch.read(sys, socket.fd());
    if (!n) {
      if (n.error() == EAGAIN) return ReadEnd::empty;
      socket.logError("read", n.error());
      // An error the system kept for an earlier send (a refusal) is told
      // once, and what came after it can be read at once; a second is the
      // socket's own.
      if (std::exchange(failed, true)) {
        due(token, duePaused);
        return ReadEnd::again;
      }
      continue;
    }
    take(batch, *n);
    if (*n < batch.count()) return ReadEnd::shortBatch;
  }
  // More are probably queued: read on once the loop's others had a turn.
  due(token, dueNext);
  return ReadEnd::again;
}

template <typename Each>
void Loop::quiesce(Each each) {
  if (!ring) return;
  // What was queued goes first; from now on nothing new is armed, and
  // sends go at once.
  ringEnding_ = true;
  ring->submit();
  ring->cancelAll();
  const int64_t end = monotonicNow() + std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  while (ring->outstanding() != 0 && monotonicNow() < end) {
    ring->wait(std::chrono::nanoseconds(std::chrono::milliseconds(10)).count());
    ring->reap(~0u, each);
  }
  // No completion is read after this, so none can reach a session let go.
  ring->forget();
  ringDone_ = true;
  releaseClosed();
}

}  // namespace udpproxy
