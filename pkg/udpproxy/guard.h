// SPDX-License-Identifier: Apache-2.0
// The guard of the in-kernel datapath's filters: a process of its own that
// detaches them once the relay is gone, however it went. A classic tc filter
// is no link and would outlive the process that attached it.
#pragma once

#include <expected>
#include <span>

#include "attach.h"

namespace udpproxy {

struct Guard {
  int pid = -1;
  int pipe = -1;  // its write end: the guard acts once every copy is closed
};

// Forks the guard for `attached`; errno when it cannot.
std::expected<Guard, int> startGuard(std::span<const Attachment> attached);
// Ends the guard once the filters are detached: it detaches them again,
// which finds nothing, and exits.
void endGuard(Guard& guard);

}  // namespace udpproxy
