// SPDX-License-Identifier: Apache-2.0
// The relay: listens on one UDP address and relays every datagram to one
// target, through an upstream socket of its own for each client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "addr.h"
#include "clock.h"
#include "error.h"
#include "handoff.h"
#include "loop.h"
#include "session.h"
#include "stats.h"
#include "syscalls.h"
#include "table.h"
#include "takeback.h"

namespace udpproxy {

// Starts a thread running `run`, into `thread`; false when the system has
// none to give, or memory for it is short.
bool startSystemThread(std::thread& thread, std::function<void()> run);

struct Options {
  // How often idle sessions are swept, and how long a session may go
  // without a datagram in either direction before a sweep removes it.
  std::chrono::nanoseconds sweepInterval = sweepEvery;
  std::chrono::nanoseconds idleTimeout = maxIdle;
  // Threads serving the relay; 0 means one per CPU the process may use,
  // and no more than its CPU quota's whole CPUs.
  unsigned threads = 0;
  // How long a thread keeps polling for work after it last had some,
  // before it sleeps. An idle relay sleeps; a busy one is not woken for
  // every datagram.
  std::chrono::nanoseconds spin = std::chrono::microseconds(30);
  // Called once the listening sockets are open, with the bound address.
  std::function<void(const UdpAddr&)> onListening;
  // Called every statusInterval, on a loop, with the figures.
  std::function<void(const Stats&)> onStatus;
  std::chrono::nanoseconds statusInterval = std::chrono::seconds(10);
  // Called after every sweep, on the pruner's loop.
  std::function<void()> onSweep;
  // How often, at most, the log tells of sessions ended early to make room
  // for new clients.
  std::chrono::nanoseconds tellInterval = std::chrono::seconds(5);
  // What an earlier process of the relay's service left to this one:
  // ListenAndServe serves what it can, closes the rest, and logs one line
  // of what it did.
  HandedIn handedIn;
  // Where the relay keeps sockets for its next process, when something
  // does (a service manager): `release` has it let go of all it handed in,
  // and returns once it has, before the relay binds anew beside those it
  // serves; `keepListener` gives it loop `index`'s listening socket, for
  // each loop, once the relay listens and before onListening.
  std::function<void()> release;
  std::function<void(unsigned index, int fd)> keepListener;
  // Where last activity and idle ages are read, the system calls of the
  // relay's sockets, and how the threads of loops 1 and up are started
  // (into `thread`, running `run`; false when the system has none to
  // give): seams for tests.
  Clock clock = monotonicNow;
  const SysCalls* sys = &SysCalls::system();
  // Whether established sessions are relayed in the kernel (TARNWICK_OFFLOAD)
  // where it can be had; the sockets serve wherever it cannot. For tests,
  // the errno that attaching to an interface fails with, or 0, what is
  // called after each look at the kernel's stamps (a second apart), and
  // how often every session's routes are asked again besides when the
  // system tells of a change.
  bool offload = false;
  std::function<int(int ifindex)> offloadFault;
  std::function<void()> onKernelLook;
  std::function<void()> onKernelEntered;  // once a session's ways are decided
  std::chrono::milliseconds kernelRoutesEvery = std::chrono::seconds(10);
  std::function<bool(std::thread& thread, std::function<void()> run)> startThread = startSystemThread;
};

// The relay itself, serving every client that reaches its listening
// address: not a client of anything.
class Offload;

class Client {
 public:
  Client(UdpAddr laddr, UdpAddr raddr, Options options, std::vector<std::unique_ptr<Loop>> loops);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Opens the listening sockets and serves until the process ends. Returns
  // only the failure to open them, or nothing after Stop().
  Result<void> ListenAndServe();

  // Ends ListenAndServe for a program that embeds the relay, such as a test;
  // the relay itself never stops.
  void Stop();

  // For a restart, once ListenAndServe has returned after Stop(): puts
  // every session not yet idle past the limit, the most recently active
  // first, into the queue of a new socket (sendSessions), and returns it
  // for the next process's HandedIn::sessions. Logs one line of how many.
  std::expected<SentSessions, int> handOver();

  // The figures so far, from any thread, even while ListenAndServe starts:
  // until its loops are final, only the sessions and the log's drops.
  Stats stats() const;
  // Asks for the stats line in the log. Safe in a signal handler: the line
  // is formed on a loop.
  void logStats();

 private:
  // One thread's loop, round after round.
  void serve(Loop& loop);
  // What an event is for. True for a wake-up, whose work waits until the
  // end of the round.
  bool dispatch(Loop& loop, const epoll_event& e);
  // The work of a round after its events: the sockets whose turn ended
  // with datagrams still queued, the round's replies, sessions to close and
  // the next slice of a sweep under way.
  void endRound(Loop& loop, bool woken, bool sweeping);
  // Sessions to close, and the stats line when it was asked for.
  void wakeUp(Loop& loop);
  // Reads the loop's listening socket, and hands each batch to forward.
  void receive(Loop& loop);
  // Reads the listening sockets of an earlier process that the loop drains,
  // handing each batch to forward, and closes each once it is empty.
  void drain(Loop& loop);
  // Sends the n datagrams of the loop's last read to their sessions; of a
  // datagram sent to a group address, which reaches every socket on the
  // listening address, only the copy read where `relaysGroupCopies`.
  void forward(Loop& loop, unsigned n, bool relaysGroupCopies);
  // The session of the client that sent datagram i of `batch` to `loop`, at
  // `to`, made if it has none; null when the datagram is to be dropped.
  Session* sessionFor(Loop& loop, const ReceiveBatch& batch, unsigned i, const LocalAddr& to,
                      std::shared_ptr<Session>& held);
  // Starts a sweep of the table on the pruner's loop, which goes on with
  // sweepSome, a slice a round, until it has walked the whole table.
  void pruneSessions();
  void sweepSome();
  // Ends a few of the least valuable sessions for a new client of `loop`
  // that found no local port or descriptor (`shortage`). Returns whether
  // the client may be dialled again at once.
  bool makeRoom(Loop& loop, unsigned shortage);
  // Logs the sessions ended early since it last did, on loop 0.
  void tellEndedEarly();
  // Ends every session still open: for the destructor.
  void closeAll();
  // Sorts out the sockets handed in; none when memory for it is short.
  TakenBack takeBackHandedIn();
  // The listening sockets handed in, as loop 0's and the next loops'
  // sockets; returns how many loops got one.
  std::size_t adoptListeners(TakenBack& taken);
  // The listening sockets adopted (`kept`, loop 0's and the next loops'),
  // replaced by sockets of this process in their group and returned, in
  // order, for drainStored; none, and a line in the log, when no socket can
  // join them, and they then serve as they are.
  std::vector<std::unique_ptr<UdpSocket>> listenAnew(std::size_t kept);
  // Takes the `stored` listening sockets out of their group's selection and
  // has the loops read what they hold, each on the loop that read it
  // before, where the sessions of its clients now are.
  void drainStored(std::vector<std::unique_ptr<UdpSocket>> stored, TakenBack& taken);
  // The sessions handed in that `loop` serves, with what their sockets
  // hold, on its own thread, beside the other loops; returns how many it
  // took and how many sockets it closed, of those that cannot be had.
  struct Adopted {
    unsigned sessions = 0;
    unsigned closed = 0;
  };
  Adopted adoptSessions(Loop& loop, const TakenBack& taken);
  // Has the keeper of what was handed in let go of it before this process
  // binds anew: its copy of a listening socket that this process closed
  // would still hold the address or share its port.
  void releaseHandedIn(bool handedIn);
  // Gives the keeper each loop's listening socket; logs what was `taken`
  // back and closed when anything was `handedIn`.
  void keepListeners(Adopted taken, bool handedIn);
  // Loads and attaches the in-kernel datapath, or says in one line why the
  // sockets serve alone.
  void startOffload();

  // Every loop reads a socket of its own on the listening address and serves
  // the sessions of the clients that reach it; loop 0 also runs the pruner.
  // The loops outlive every socket and session.
  std::vector<std::unique_ptr<Loop>> loops_;
  Options options_;
  uint16_t port_ = 0;  // bound
  // The sweep under way, on the pruner's loop (loop 0) alone.
  struct Sweep {
    bool running = false;
    bool again = false;  // a tick came meanwhile
    int64_t now = 0;     // when it started: every slice judges by it
    SweepPlace place;
  } sweep_;
  Loop* pruner_ = nullptr;
  // The line of sessions ended early: whether loop 0's timer for it is set,
  // why they ended since the last line, and how many lines told so far (on
  // loop 0 alone).
  std::atomic<bool> tellArmed_{false};
  std::atomic<unsigned> shortages_{0};
  uint64_t toldEarly_ = 0;
  // The shortage under way, and until when (on the relay's clock) a look
  // that found nothing to end is not made again.
  ShortageTime shortageTime_;
  std::atomic<int64_t> nothingUntil_{0};

 public:
  const UdpAddr laddr;
  const UdpAddr raddr;

 private:
  const std::string raddrText_;  // the target in the sessions' failures

 private:
  std::unique_ptr<UdpSocket> proxyConn;  // bound first; loop 0 reads it
  std::unique_ptr<Offload> offload_;     // outlives the table's sessions
  // Set once loops_ and offload_ are final, before onListening: a start
  // that fails part way shrinks loops_, and stats() may be called meanwhile.
  std::atomic<bool> settled_{false};
  SessionTable table_;
};

// Resolves the listening address `port` and then the target address `target`;
// opens no socket.
Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options = {});

}  // namespace udpproxy
