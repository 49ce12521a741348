// SPDX-License-Identifier: Apache-2.0
// Failure descriptions, owned or formed in room kept on the stack.
#include "error.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace udpproxy {
namespace {

// The reasons of the relay's own codes, errClosed (-1) first.
constexpr std::string_view ownReasons[] = {
    "use of closed network connection",
    "the client's address is this host's own",
    "the client's datagram came in on another interface than its route",
    "no unicast route to the client's address",
    "the client's datagram came without word of its interface",
};
static_assert(errClosed == -1 && std::size(ownReasons) == static_cast<std::size_t>(-errNoArrival));

}  // namespace

std::string_view systemReason(int code, std::span<char> room) {
  if (code < 0 && code >= errNoArrival) return ownReasons[-code - 1];
  // The GNU strerror_r returns a pointer that may or may not be the room.
  return ::strerror_r(code, room.data(), room.size());
}

std::string systemReason(int code) {
  char buf[128];
  return std::string(systemReason(code, buf));
}

Error socketError(std::string_view op, std::string_view addrs, int code) {
  char room[failureRoom];
  return Error{std::string(formatSocketError(room, op, addrs, code))};
}

std::string_view formatSocketError(FailureText room, std::string_view op, std::string_view addrs, int code) {
  char reason[128];
  std::size_t length = 0;
  for (const std::string_view part :
       {op, std::string_view(" udp "), addrs, std::string_view(": "), systemReason(code, reason)}) {
    const std::size_t n = std::min(part.size(), room.size() - length);
    std::memcpy(room.data() + length, part.data(), n);
    length += n;
  }
  return {room.data(), length};
}

}  // namespace udpproxy
