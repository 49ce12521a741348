// SPDX-License-Identifier: Apache-2.0
// What a relay is built with: its settings, its callbacks and the seams for
// tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "addr.h"
#include "clock.h"
#include "rules.h"
#include "stats.h"
#include "syscalls.h"
#include "takeback.h"

namespace udpproxy {

// Starts a thread running `run`, into `thread`; false when the system has
// none to give, or memory for it is short.
bool startSystemThread(std::thread& thread, std::function<void()> run);

// What the relay tells its target of each client (TARNWICK_CLIENT_ADDRESS):
// nothing, the target seeing the relay's own address; a PROXY protocol
// version 2 header before every datagram; or each session's socket bound
// to its client's own address and port, which needs CAP_NET_RAW (or CAP_NET_ADMIN) and
// routes that bring the target's replies back to the relay's host.
enum class ClientAddress { untold, proxyV2, transparent };

// How the loops wait for and read their sockets (TARNWICK_ENGINE): the
// relay's own choice, epoll, which io_uring has yet to serve faster than;
// or one of them, failing at start where it cannot run.
enum class Engine { automatic, epoll, ioUring };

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
  // What the target is told of each client. The in-kernel path relays
  // neither form: with either, offload is not started.
  ClientAddress clientAddress = ClientAddress::untold;
  Engine engine = Engine::automatic;
};

}  // namespace udpproxy
