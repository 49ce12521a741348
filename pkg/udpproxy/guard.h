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
  int pipe = -1;  // the relay's end: the guard acts once every copy is closed without a word
};

// Forks the guard for `attached`; errno when it cannot. Once the relay is
// gone it deletes those of the filters that still run the relay's program,
// then the clsact qdiscs the relay made that are left empty.
std::expected<Guard, int> startGuard(std::span<const Attachment> attached);
// Ends the guard at a clean end, the filters detached by the relay itself:
// it is told so, and exits without deleting anything, as the places it
// would delete at may be another's by now.
void endGuard(Guard& guard);

// Whether any filter is left on the clsact qdisc of `ifindex`, at ingress
// or egress; errno when that cannot be told.
std::expected<bool, int> filtersLeft(int ifindex);

}  // namespace udpproxy
