// SPDX-License-Identifier: Apache-2.0
// System calls that fail on demand, for the relay's I/O seam: the faults a
// real network gives (a full socket, a device error, no memory, no
// descriptors) that loopback never does.
#pragma once

#include "syscalls.h"

namespace testing_support::faults {

enum Call { socketCall, connectCall, sendmsgCall, sendmmsgCall, recvmmsgCall, callKinds };

// The seam, to put in udpproxy::Options::sys. Until told otherwise every
// call is the system's own.
const udpproxy::SysCalls& calls();

// The next `times` calls of `kind` (every one when negative), once `after`
// more have gone through, fail with `error`.
void fail(Call kind, int error, int after = 0, int times = 1);
// Message `at` of the sends, counted from now over every sendmsg and
// sendmmsg call, fails with `error`; those before it in its call go, as the
// system sends a batch up to a failing message.
void failMessage(int at, int error);
// Every call the system's own again.
void reset();
// The calls of `kind` made since the last reset, failed or not.
int made(Call kind);

// Restores the system's calls when a test ends, however it ends.
struct Reset {
  Reset() { reset(); }
  ~Reset() { reset(); }
};

}  // namespace testing_support::faults
