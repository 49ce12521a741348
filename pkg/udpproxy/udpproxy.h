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
  std::chrono::nanoseconds sweepInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(300);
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
  // Sockets an earlier process of the relay's service left to this one (a
  // service manager's descriptor store), each with its name there:
  // ListenAndServe serves those it can and closes the others, and logs one
  // line of what it did.
  std::vector<Inherited> inherited;
  // Where the relay keeps sockets for its next process, when it has one:
  // `keep` stores a socket under a name, `forget` removes every socket of a
  // name. Called from ListenAndServe before onListening (the listening
  // sockets), and from handOver and handOverLast (the sessions).
  std::function<void(int fd, const std::string& name)> keep;
  std::function<void(const std::string& name)> forget;
  // Returns once the store has done what it was asked so far.
  std::function<void()> settle;
  // Where last activity and idle ages are read, the system calls of the
  // relay's sockets, and how the threads of loops 1 and up are started
  // (into `thread`, running `run`; false when the system has none to
  // give): seams for tests.
  Clock clock = monotonicNow;
  const SysCalls* sys = &SysCalls::system();
  std::function<bool(std::thread& thread, std::function<void()> run)> startThread = startSystemThread;
};

// The relay itself, serving every client that reaches its listening
// address: not a client of anything.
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

  // For a restart: hands the sessions to Options::keep, the most recently
  // active first, each under a name that says whose it is (SessionName),
  // no more than `most` of them and no more than fit in `nameBytes` of names
  // with the listening sockets' (each name and a separator). The loops
  // serve on meanwhile. From any one thread, before Stop().
  void handOver(std::size_t most, std::size_t nameBytes);
  // Once ListenAndServe has returned after Stop(): hands over, within the
  // same bounds, the sessions made since handOver, and has the store forget
  // those handed over that have left the table since.
  void handOverLast(std::size_t most, std::size_t nameBytes);

  // The figures so far, from any thread.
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
  // The sessions handed in, each on its loop, with what their sockets hold;
  // those that cannot be had are closed and counted in `taken`.
  void adoptSessions(TakenBack& taken);
  // Has the store let go of the sockets on the listening address that this
  // process closed, before it binds anew: the store's copy of one that
  // shares the port would hold the address.
  void releaseListeners(const TakenBack& taken);
  // Has the store hold each loop's listening socket under its index, and
  // forget what this process closed, serves as a session or drains (all
  // the listening sockets handed in, when it listens `anew`); logs what
  // was taken back when anything was `handedIn`.
  void storeListeners(const TakenBack& taken, bool handedIn, bool anew);
  void keepListeners(const TakenBack& taken, bool anew);
  // Hands over the sessions of the table not handed over yet.
  void handOverSome(std::size_t most, std::size_t nameBytes);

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

 public:
  const UdpAddr laddr;
  const UdpAddr raddr;

 private:
  const std::string raddrText_;  // the target in the sessions' failures

 private:
  std::unique_ptr<UdpSocket> proxyConn;  // bound first; loop 0 reads it
  SessionTable table_;
  // The sessions handed over for a restart, with their names in the store.
  std::vector<std::pair<std::shared_ptr<Session>, std::string>> handed_;
};

// Resolves the listening address `port` and then the target address `target`;
// opens no socket.
Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options = {});

}  // namespace udpproxy
