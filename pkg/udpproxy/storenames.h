// SPDX-License-Identifier: Apache-2.0
// The names of the sockets a relay leaves to the next process of its service
// (systemd's file descriptor store): what each socket is, in a few printable
// characters.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "endpoint.h"

namespace udpproxy {

// The longest name the store takes.
inline constexpr std::size_t maxStoreName = 255;

// Loop `index`'s socket on the listening address.
struct ListenerName {
  unsigned index = 0;
};

// A session's upstream socket: whose it is, where its client sent to, which
// loop's listening socket its client reaches, and since when it has been
// idle: the second of its last datagram on the system's monotonic clock,
// which every process of the boot shares, rounded down. The next process
// reads its idle age from it, time between the two processes included, so
// that a restart never makes a session younger than it is.
struct SessionName {
  unsigned loop = 0;
  ClientAddr client{};
  socklen_t clientLength = 0;
  LocalAddr local{};
  uint32_t quietSince = 0;
};

using StoreName = std::variant<std::monostate, ListenerName, SessionName>;

// "l" and the index in decimal.
std::string listenerName(unsigned index);
// "s" and the session's fields packed and written in base64's URL alphabet
// (letters, digits, '-' and '_'): printable, without ':' (the store's
// separator), and at most 72 characters; 17 for an IPv4 client of a relay
// on one address, which is what decides how many sessions fit in the one
// environment variable that carries every name to the next process.
std::string sessionName(const SessionName& session);
// What a name says, or monostate for a name the relay never gives.
StoreName parseStoreName(std::string_view name);

}  // namespace udpproxy
