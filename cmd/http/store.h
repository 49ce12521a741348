// SPDX-License-Identifier: Apache-2.0
// systemd's file descriptor store, through libsystemd: the sockets the last
// process of the service left, and those this one keeps for the next.
#pragma once

#include "takeback.h"

namespace store {

// Whether the service keeps descriptors: under systemd, unless the unit
// says it keeps none (FDSTORE=0).
bool keeps();
// What LISTEN_FDS passed, sorted out by name: "l" and a loop's index for
// a listening socket, "sessions" for the socket the sessions wait in;
// nothing outside systemd. The names are remembered for release.
udpproxy::HandedIn handedIn();
// Has the store drop every descriptor it handed in, and returns once it
// has (or after a few seconds).
void release();
// Stores loop `index`'s listening socket, for the next process and for one
// that starts after a crash.
void keepListener(unsigned index, int fd);
// Stores the socket the sessions wait in, and returns once the service
// manager has it: the process may end then.
void keepSessions(int fd);

}  // namespace store
