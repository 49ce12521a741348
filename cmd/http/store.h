// SPDX-License-Identifier: Apache-2.0
// systemd's file descriptor store, through libsystemd: the sockets the last
// process of the service left, and those this one keeps for the next.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "takeback.h"

namespace store {

// How many sessions a restart hands over at most. The service manager
// compares each descriptor it is given with every one it holds (it keeps
// no duplicates), so storing n of them costs it n²/2 comparisons: about
// 2.6 s for 4,096 with a stand-in on this project's machines, 15 s for
// 10,000 (bench_fdstore).
inline constexpr std::size_t mostSessions = 4096;
// Room for the names of everything stored: the next process gets them in
// one environment variable, LISTEN_FDNAMES, which the system takes up to
// 128 KiB long, its name included (a longer one fails the exec).
inline constexpr std::size_t nameBytes = std::size_t{128} * 1024 - sizeof "LISTEN_FDNAMES=";

// How many sessions this service's store takes: mostSessions, or fewer
// where systemd says how many descriptors it keeps (FDSTORE=, from version
// 254 on; 0 where the unit keeps none). Version 252 does not say: the units
// keep more than mostSessions.
std::size_t sessionRoom();

// The descriptors passed in LISTEN_FDS, with their names; none outside
// systemd.
std::vector<udpproxy::Inherited> inherited();
// Stores `fd` under `name`, left alone should it report an error (FDPOLL=0).
void keep(int fd, const std::string& name);
// Removes every descriptor of `name` from the store.
void forget(const std::string& name);
// Returns once the service manager has read every message sent so far, or
// after a few seconds.
void settle();

}  // namespace store
