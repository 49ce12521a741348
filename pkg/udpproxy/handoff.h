// SPDX-License-Identifier: Apache-2.0
// The sessions a relay leaves to the next process of its service, in one
// AF_UNIX socket: each session's upstream socket, with a fixed binary
// record of what the session is.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "endpoint.h"

namespace udpproxy {

// What the next process needs to serve a session as this one did. Written
// and read by processes of one host and one version of this record, so in
// the host's byte order.
struct SessionRecord {
  uint32_t loop = 0;          // the index of the loop that served it
  uint32_t clientLength = 0;  // of `client`: a sockaddr_in's or a sockaddr_in6's
  int64_t lastActive = 0;     // on the relay's clock (the system's monotonic one), in nanoseconds
  ClientAddr client{};
  LocalAddr local{};  // where its client last sent to, on a wildcard listen
  // Its history, on the same clock, as room-making judges it: when it was
  // made, its client's latest datagram, and whether the target answered.
  // Records of the relay before these (the fields above alone) are taken
  // back as made at their last activity and never answered, in a shortage
  // older than all of them.
  int64_t born = 0;
  int64_t fromClient = 0;
  uint32_t replied = 0;
  uint32_t unused = 0;
};
static_assert(std::is_trivially_copyable_v<SessionRecord>);

// A session handed in: its upstream socket, owned, and its record.
struct HandedSession {
  int fd = -1;
  SessionRecord record;
};

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
inline constexpr std::size_t socketsPerMessage = 253;

struct SentSessions {
  int socket = -1;           // whose queue holds them; owned by the caller
  std::size_t sessions = 0;  // how many of them: the first ones
  int error = 0;             // why the others are not, when some are not
};

// Puts the sessions of `records`, each with its socket (`sockets`, in the
// same order), and when the shortage of room under way began (0: none),
// into the queue of a new socket, for receiveSessions in another process. The sockets are passed as copies: the
// caller's stay open. Where the queue takes no more (its send buffer, or the descriptors in flight past RLIMIT_NOFILE),
// the first ones are in it. Fails, with an errno, only when none can be.
std::expected<SentSessions, int> sendSessions(std::span<const SessionRecord> records, std::span<const int> sockets,
                                              int64_t shortageSince = 0);

// Why some or all of the sessions in a queue could not be taken back.
enum class HandOffFault : unsigned {
  notAQueue,         // the descriptor is not an AF_UNIX datagram socket
  truncatedData,     // a message longer than any a relay sends (MSG_TRUNC)
  truncatedControl,  // a message's descriptors cut short (MSG_CTRUNC)
  noHeader,          // the first message is not a header with one descriptor
  badMagic,
  badRecordSize,
  badCount,     // the records' file does not hold the count announced
  badRun,       // a run past the records, or not matching its sockets
  notUdp,       // a session's descriptor that is not a UDP socket
  tooManyRuns,  // more messages than the count allows
};
inline constexpr unsigned handOffFaults = 10;

// The fault told in one phrase, for a line of the log.
std::string_view describe(HandOffFault fault);

struct ReceivedSessions {
  std::vector<HandedSession> sessions;
  // When the shortage of room under way in the earlier process began, or 0.
  int64_t shortageSince = 0;
  // Sockets that came without a record they could be served by, or that
  // could not be kept, all closed.
  unsigned closed = 0;
  // Each kind of fault met, a bit each (1 << the fault), so that each is
  // told once however often it was met.
  unsigned faults = 0;

  bool has(HandOffFault f) const { return (faults >> static_cast<unsigned>(f) & 1) != 0; }
  void add(HandOffFault f) { faults |= 1u << static_cast<unsigned>(f); }
};

// Every session in the queue of `socket`, which it reads without waiting
// and leaves open. Never fails: what cannot be had is closed and counted,
// and why is in `faults`. Reads no more messages than the header's count
// allows, and stops at the first read of nothing.
ReceivedSessions receiveSessions(int socket);

}  // namespace udpproxy
