// SPDX-License-Identifier: Apache-2.0
// One event loop: an epoll set, run by one thread, whose events point at
// their owners (the loop's listening socket, its own descriptors, or a
// session). Each socket is registered once, edge-triggered; writability is
// asked for only while a socket is full.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "receive.h"
#include "socket.h"
#include "stats.h"
#include "syscalls.h"

namespace udpproxy {

class Session;
class ReplyBatch;

// The largest reply relayed to a client; the rest of a longer one is lost.
inline constexpr std::size_t maxReply = 1024;

// What an event points at, where it is not a session.
enum Token : uint64_t { listenerToken = 0, wakeToken, pruneToken, statusToken, lastToken = statusToken };

class Loop {
 public:
  // Opens the loop's poller and the descriptor that wakes it.
  static Result<std::unique_ptr<Loop>> make(const SysCalls& sys, Clock clock);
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
  // A periodic timer whose ticks point at `token` (pruneToken or
  // statusToken), owned by the loop. Returns its descriptor or errno.
  std::expected<int, int> addTimer(uint64_t token, std::chrono::nanoseconds period);
  int timer(uint64_t token) const { return timers_[token - pruneToken]; }

  // Waits for events. Once it has had some it polls without sleeping for
  // `spin`: the next datagram, most often the reply to the one just sent,
  // tends to come sooner than a sleeping thread can be woken. With `ready`
  // work already waiting, it only polls. Sets `now`.
  std::span<epoll_event> wait(bool ready, std::chrono::nanoseconds spin);

  // Wakes the loop from any thread, or from a signal handler.
  void wake();
  // Hands a session that has left the table to this loop, from any thread:
  // the loop closes it once it is done with the events at hand. Its reader
  // holds it until then, so the hand-over needs no memory of its own.
  void retire(Session* session);
  // Reads the wake-up, and closes the sessions handed over.
  void closeRetired();

  const SysCalls& sys;
  const Clock clock;
  int64_t now = 0;  // on `clock`, read once a round
  Counters counters;

  // The socket on the listening address this loop reads (its own for loops
  // 1 and up, the client's proxyConn for loop 0), and the loop's replies.
  std::unique_ptr<UdpSocket> sharedConn;
  UdpSocket* listener = nullptr;
  std::unique_ptr<ReplyBatch> replies;
  std::unique_ptr<ReceiveBatch> requests;
  // Where the loop's reply readers read, one session at a time.
  ReceiveBatch replyReads;

  // Work left for the next round: sockets that still held datagrams when
  // their turn was over.
  std::vector<Session*> readAgain;
  std::vector<Session*> reading;  // those of readAgain being read now
  bool listenerAgain = false;

  std::atomic<bool> stopping{false};
  std::atomic<bool> statsWanted{false};
  // Where the stats line is formed, with its room kept from the start.
  std::string statsText;

 private:
  static constexpr int maxEvents = 64;
  // Replies read from one session's socket by one system call. A client
  // with several requests in flight often has several replies waiting.
  static constexpr unsigned replyBatch = 8;

  int epoll_;
  int wake_;
  std::array<int, 2> timers_{-1, -1};
  bool worked_ = false;   // whether the last round had events
  int64_t lastWork_ = 0;  // when the last round with events ended, on the real clock
  std::array<epoll_event, maxEvents> events_{};
  std::mutex retiredMutex_;
  Session* retired_ = nullptr;  // a list through Session::nextRetired
};

}  // namespace udpproxy
