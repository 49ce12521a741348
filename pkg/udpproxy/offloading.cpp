// SPDX-License-Identifier: Apache-2.0
// The relay's use of the in-kernel datapath: started once it listens, or
// one line in the log of why the sockets serve alone.
#include "log.h"
#include "offload.h"
#include "udpproxy.h"

namespace udpproxy {

void Client::startOffload() {
  std::string told;
  const OffloadSettings settings{options_.offloadFault, options_.clock, options_.onKernelLook, options_.onKernelEntered,
                                 options_.kernelRoutesEvery};
  auto started = Offload::start(laddr, port_, raddr, settings, told);
  if (!started) {
    std::string line = "offload off, relaying by sockets alone: ";
    line += started.error();
    logLine(line);
    return;
  }
  offload_ = std::move(*started);
  table_.offloadTo(offload_.get());
  std::string line = "offload on: established sessions relayed in the kernel at ";
  line += std::to_string(offload_->attached());
  line += offload_->attached() == 1 ? " interface" : " interfaces";
  if (!told.empty()) {
    line += "; not at ";
    line += told;
    line += ", where datagrams take the sockets";
  }
  logLine(line);
}

}  // namespace udpproxy
