// SPDX-License-Identifier: Apache-2.0
// A restart, from the relay's side: taking back what the last process of its
// service handed in, and handing its sessions over to the next one.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "addr.h"
#include "handoff.h"
#include "makeroom.h"
#include "options.h"
#include "socket.h"
#include "table.h"
#include "takeback.h"

namespace udpproxy {

class Loop;
class Offload;

// Owned by the relay, which gives it its parts: the loops, the listening
// socket it binds first, the table, the room-making and the kernel path. At a start it is
// called in this order: takeBack, listenAnew, drainStored, adoptSessions on
// each loop's thread, keepListeners; handOver once the loops have stopped.
class Restart {
 public:
  Restart(Options& options, const UdpAddr& laddr, const UdpAddr& raddr, std::string_view target,
          std::vector<std::unique_ptr<Loop>>& loops, std::unique_ptr<UdpSocket>& proxyConn, SessionTable& table,
          RoomMaker& room, const std::unique_ptr<Offload>& offload)
      : options_(options),
        laddr_(laddr),
        raddr_(raddr),
        target_(target),
        loops_(loops),
        proxyConn_(proxyConn),
        table_(table),
        room_(room),
        offload_(offload) {}

  // Sorts out what was handed in, takes its listening sockets as loop 0's
  // and the next loops', and has the keeper of what was handed in let go
  // of it before this process binds anew. Returns how many loops got one.
  std::size_t takeBack();
  // The listening sockets taken back (`kept`), replaced by sockets of this
  // process in their group and returned, in order, for drainStored; none,
  // and a line in the log, when no socket can join them, and they then
  // serve as they are.
  std::vector<std::unique_ptr<UdpSocket>> listenAnew(std::size_t kept);
  // Takes the `stored` listening sockets out of their group's selection and
  // has the loops read what they hold, each on the loop that read it
  // before, where the sessions of its clients now are.
  void drainStored(std::vector<std::unique_ptr<UdpSocket>> stored);
  // The sessions handed in that `loop` serves, with what their sockets
  // hold, on its own thread, beside the other loops; how many it took and
  // how many sockets it closed, of those that cannot be had.
  struct Adopted {
    unsigned sessions = 0;
    unsigned closed = 0;
  };
  Adopted adoptSessions(Loop& loop);
  // Gives the keeper each loop's listening socket; logs what was `taken`
  // back and closed when anything was handed in.
  void keepListeners(Adopted taken);
  // Puts every session not yet idle past the limit, the most recently
  // active first, into the queue of a new socket, for the next process.
  // Logs one line of how many.
  std::expected<SentSessions, int> handOver();

 private:
  std::size_t adoptListeners(TakenBack& taken);

  Options& options_;
  const UdpAddr& laddr_;
  const UdpAddr& raddr_;
  std::string_view target_;
  std::vector<std::unique_ptr<Loop>>& loops_;
  std::unique_ptr<UdpSocket>& proxyConn_;
  SessionTable& table_;
  RoomMaker& room_;
  const std::unique_ptr<Offload>& offload_;
  TakenBack taken_;
  bool handedIn_ = false;
};

}  // namespace udpproxy
