// SPDX-License-Identifier: Apache-2.0
// The serving of the relay's loops: what each event is for, the road of a
// client's datagram from the listening socket to its session, made if it has
// none, and the round's end.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "addr.h"
#include "loop.h"
#include "makeroom.h"
#include "options.h"
#include "pruner.h"
#include "stats.h"
#include "table.h"

namespace udpproxy {

// Datagrams taken from the listening socket by one system call.
inline constexpr unsigned receiveBatch = 64;

// Owned by the relay, which gives it its parts; each loop's thread runs
// serve() on its loop, and the parts it reaches are shared by all.
class Serving {
 public:
  Serving(SessionTable& table, RoomMaker& room, Pruner& pruner, const Options& options, const UdpAddr& laddr,
          const UdpAddr& raddr, std::string_view target, std::function<Stats()> figures)
      : table_(table),
        room_(room),
        pruner_(pruner),
        options_(options),
        laddr_(laddr),
        raddr_(raddr),
        target_(target),
        figures_(std::move(figures)) {}

  // The relay listens at `bound` (the address and port it is bound to);
  // `first` is the loop that relays a datagram sent to a group address.
  void listening(const UdpAddr& bound, const Loop& first) {
    bound_ = bound;
    port_ = bound.port();
    first_ = &first;
  }
  // One thread's loop, round after round, until it is stopped; what an
  // earlier process's listening sockets hold first.
  void serve(Loop& loop);

 private:
  // What an event is for. True for a wake-up, whose work waits until the
  // end of the round.
  bool dispatch(Loop& loop, const epoll_event& e);
  // The same, where a callback short of memory costs only its call.
  bool dispatchSafely(Loop& loop, const epoll_event& e);
  // On a ring: the round's completions, each to its owner; true for a
  // wake-up, as dispatch.
  bool completions(Loop& loop);
  // A receive's completion: a reply to its session, or a client's datagram
  // into the listening socket's batch, `batched` so far.
  void take(Loop& loop, const Ring::Completion& c, unsigned& batched);
  // Forwards what the batch holds, if anything.
  void flush(Loop& loop, unsigned& batched);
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
  // Writes into `out` the header of a datagram from `session`'s client to
  // `to`, on a socket of every local address, which keeps destinations;
  // else (null) to the address listened on. False when where it went
  // cannot be told.
  bool header(const Session& session, const LocalAddr* to, Prefix& out) const;
  // Whether a datagram of `session`'s client that came in on interface `in`,
  // sent to `to`, may be sent as that client: it came in where the
  // session's datagrams come in, which a session taken back from an
  // earlier process learns from its first one, judged by its route as a new
  // client's is.
  bool arrivesAsClient(Loop& loop, Session& session, int in, const LocalAddr& to) const;
  // The session of the client that sent datagram i of `batch` to `loop`, at
  // `to`, in on interface `in` (where the sessions send as their clients),
  // made if it has none; null when the datagram is to be dropped.
  Session* sessionFor(Loop& loop, const ReceiveBatch& batch, unsigned i, const LocalAddr& to, int in,
                      std::shared_ptr<Session>& held);

  SessionTable& table_;
  RoomMaker& room_;
  Pruner& pruner_;
  const Options& options_;
  const UdpAddr& laddr_;
  const UdpAddr& raddr_;
  std::string_view target_;  // the target in the sessions' failures
  std::function<Stats()> figures_;
  UdpAddr bound_;      // the listening socket's address and port
  uint16_t port_ = 0;  // bound_'s
  const Loop* first_ = nullptr;
};

}  // namespace udpproxy
