// SPDX-License-Identifier: Apache-2.0
// The relay: listens on one UDP address and relays every datagram to one
// target, through an upstream socket of its own for each client.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "addr.h"
#include "error.h"
#include "handoff.h"
#include "loop.h"
#include "makeroom.h"
#include "options.h"
#include "pruner.h"
#include "restart.h"
#include "serving.h"
#include "session.h"
#include "stats.h"
#include "table.h"

namespace udpproxy {

class Offload;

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

  // For a restart, once ListenAndServe has returned after Stop(): puts
  // every session not yet idle past the limit, the most recently active
  // first, into the queue of a new socket (sendSessions), and returns it
  // for the next process's HandedIn::sessions. Logs one line of how many.
  std::expected<SentSessions, int> handOver();

  // The figures so far, from any thread, even while ListenAndServe starts:
  // until its loops are final, only the sessions and the log's drops.
  Stats stats() const;
  // The engine the loops serve with: "io_uring" or "epoll".
  std::string_view engine() const;
  // Asks for the stats line in the log. Safe in a signal handler: the line
  // is formed on a loop.
  void logStats();

 private:
  // Ends every session still open: for the destructor.
  void closeAll();
  // Loads and attaches the in-kernel datapath, or says in one line why the
  // sockets serve alone.
  void startOffload();

  // Every loop reads a socket of its own on the listening address and serves
  // the sessions of the clients that reach it; loop 0 also runs the pruner.
  // The loops outlive every socket and session.
  std::vector<std::unique_ptr<Loop>> loops_;
  Options options_;
  uint16_t port_ = 0;  // bound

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
  // The sweeps of the table for idle sessions, on loop 0, and the room
  // made for new clients, with its line, on any loop.
  Pruner pruner_{table_, options_, offload_};
  RoomMaker room_{table_, options_};
  // The loops' serving, from the listening sockets' reads to the sessions.
  Serving serving_{table_, room_, pruner_, options_, laddr, raddr, raddrText_, [this] { return stats(); }};
  // What an earlier process handed in, and the hand-over to the next.
  Restart restart_{options_, laddr, raddr, raddrText_, loops_, proxyConn, table_, room_, offload_};
};

// Resolves the listening address `port` and then the target address `target`;
// opens no socket.
Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options = {});

}  // namespace udpproxy
