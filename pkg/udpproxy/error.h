// SPDX-License-Identifier: Apache-2.0
// Failure results of the relay: a one-line description, returned beside a
// value through std::expected, and the one form every socket failure takes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace udpproxy {

struct Error {
  std::string description;
};

// The errno-like code of an operation on a socket the relay has closed.
inline constexpr int errClosed = -1;
// A client that the relay will not send as, its address being one of its
// host's own: binding there would take a port that a program of the host
// may want, for as long as a forger pleases.
inline constexpr int errOwnAddress = -2;
// A client that the relay will not send as, its datagram having come in on
// another interface than the host's route to it leaves by, or the host
// having no unicast route to it at all: a forged source, whose replies the
// host would take from whoever truly has that address.
inline constexpr int errOtherInterface = -3;
inline constexpr int errNoUnicastRoute = -4;
// The same where the datagram came without word of its interface.
inline constexpr int errNoArrival = -5;

template <typename T>
using Result = std::expected<T, Error>;

// The system's reason for errno `code`, as strerror words it.
std::string systemReason(int code);
// The same, in `room`, without allocating.
std::string_view systemReason(int code, std::span<char> room);

// "OP udp ADDRS: REASON", the one form every socket failure takes. ADDRS is
// the bound or dialled address, or "LOCAL->REMOTE" on a connected socket.
Error socketError(std::string_view op, std::string_view addrs, int code);

// Room for any socket failure's line.
inline constexpr std::size_t failureRoom = 320;
using FailureText = std::span<char, failureRoom>;

// The same line formed in `room`, cut to fit, without allocating: a relay
// short of memory still says what failed.
std::string_view formatSocketError(FailureText room, std::string_view op, std::string_view addrs, int code);

}  // namespace udpproxy
