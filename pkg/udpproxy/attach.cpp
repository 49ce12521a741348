// SPDX-License-Identifier: Apache-2.0
// Attaching the program at clsact ingress, detaching it, and the guard that
// detaches it after a crash.
#include "attach.h"

#include <bpf/libbpf.h>
#include <net/if.h>

#include <algorithm>
#include <utility>

#include "error.h"
#include "guard.h"

namespace udpproxy {
namespace {

std::string interfaceName(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) return "interface " + std::to_string(ifindex);
  return name;
}

}  // namespace

std::expected<Attachments, std::string> Attachments::attach(int prog, const std::set<int>& interfaces,
                                                            const AttachFault& fault, std::string& told) {
  Attachments a;
  std::string refused;
  for (const int ifindex : interfaces) {
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = ifindex;
    hook.attach_point = BPF_TC_INGRESS;
    int e = fault ? fault(ifindex) : 0;
    if (e == 0) {
      // The qdisc may be another relay's, or anyone's: it is left in place.
      const int made = bpf_tc_hook_create(&hook);
      e = made == -EEXIST ? 0 : -made;
    }
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.prog_fd = prog;
    if (e == 0) e = -bpf_tc_attach(&hook, &opts);
    if (e != 0) {
      if (!refused.empty()) refused += ", ";
      refused += interfaceName(ifindex);
      refused += " (";
      refused += systemReason(e);
      refused += ")";
      continue;
    }
    a.attached_.push_back({ifindex, opts.handle, opts.priority});
  }
  if (a.attached_.empty()) return std::unexpected("cannot attach at " + refused);
  auto guard = startGuard(a.attached_);
  if (!guard) return std::unexpected("no guard for the filters: " + systemReason(guard.error()));
  a.guardPid_ = guard->pid;
  a.guard_ = guard->pipe;
  told = std::move(refused);
  return a;
}

Attachments::Attachments(Attachments&& other) noexcept
    : attached_(std::move(other.attached_)),
      guard_(std::exchange(other.guard_, -1)),
      guardPid_(std::exchange(other.guardPid_, -1)) {}

Attachments::~Attachments() {
  for (const auto& a : attached_) {
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = a.ifindex;
    hook.attach_point = BPF_TC_INGRESS;
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.handle = a.handle;
    opts.priority = a.priority;
    bpf_tc_detach(&hook, &opts);
  }
  Guard guard{guardPid_, guard_};
  endGuard(guard);
}

bool Attachments::at(int ifindex) const {
  return std::any_of(attached_.begin(), attached_.end(), [&](const Attachment& a) { return a.ifindex == ifindex; });
}

}  // namespace udpproxy
