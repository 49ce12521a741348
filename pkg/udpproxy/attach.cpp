// SPDX-License-Identifier: Apache-2.0
// Attaching the program at clsact ingress, detaching it, and the guard that
// detaches it after a crash.
#include "attach.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The ARP hardware type of `ifindex`, as the kernel frames its packets;
// errno where it cannot be read.
std::expected<int, int> hardwareType(int ifindex) {
  ifreq request{};
  if (::if_indextoname(static_cast<unsigned>(ifindex), request.ifr_name) == nullptr) return std::unexpected(errno);
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(errno);
  const int got = ::ioctl(s, SIOCGIFHWADDR, &request);
  const int e = errno;
  ::close(s);
  if (got != 0) return std::unexpected(e);
  return request.ifr_hwaddr.sa_family;
}

// Why the program may not be attached at `ifindex`, or empty: it parses an
// Ethernet header at the packet's start, which only Ethernet devices and
// loopback put there; an L3 device (a tunnel, WireGuard, tun) has none.
std::string unframed(int ifindex) {
  const auto type = hardwareType(ifindex);
  if (!type) return systemReason(type.error());
  if (*type != ARPHRD_ETHER && *type != ARPHRD_LOOPBACK) return "not Ethernet-framed";
  return "";
}

bpf_tc_hook hookAt(int ifindex, bpf_tc_attach_point point) {
  bpf_tc_hook hook{};
  hook.sz = sizeof hook;
  hook.ifindex = ifindex;
  hook.attach_point = point;
  return hook;
}

// Removes the clsact qdisc of `ifindex`, which the relay made, unless a
// filter is on it: someone may have added one meanwhile. Nothing to tell
// where it cannot: the qdisc alone does nothing.
void removeIfEmpty(int ifindex) {
  const auto left = filtersLeft(ifindex);
  if (!left || *left) return;
  bpf_tc_hook hook = hookAt(ifindex, static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
  bpf_tc_hook_destroy(&hook);
}

// Detaches the filter `a` if it still runs the relay's program: an operator
// may have deleted it, and another owner attached theirs at its priority
// and handle since.
void detachOwn(const Attachment& a) {
  bpf_tc_hook hook = hookAt(a.ifindex, BPF_TC_INGRESS);
  bpf_tc_opts opts{};
  opts.sz = sizeof opts;
  opts.handle = a.handle;
  opts.priority = a.priority;
  if (bpf_tc_query(&hook, &opts) != 0 || opts.prog_id != a.program) return;
  opts.prog_id = 0;
  bpf_tc_detach(&hook, &opts);
}

}  // namespace

std::expected<Attachments, std::string> Attachments::attach(int prog, const std::set<int>& interfaces,
                                                            const AttachFault& fault, std::string& told) {
  bpf_prog_info info{};
  uint32_t length = sizeof info;
  if (bpf_obj_get_info_by_fd(prog, &info, &length) != 0)
    return std::unexpected("cannot tell the program's id: " + systemReason(errno));
  Attachments a;
  std::string refused;
  const auto refuse = [&refused](int ifindex, const std::string& why) {
    if (!refused.empty()) refused += ", ";
    refused += interfaceName(ifindex);
    refused += " (";
    refused += why;
    refused += ")";
  };
  for (const int ifindex : interfaces) {
    if (const auto why = unframed(ifindex); !why.empty()) {
      refuse(ifindex, why);
      continue;
    }
    bpf_tc_hook hook = hookAt(ifindex, BPF_TC_INGRESS);
    int e = fault ? fault(ifindex) : 0;
    bool made = false;
    if (e == 0) {
      // The qdisc may be another relay's, or anyone's: only one the relay
      // made is the relay's to remove.
      const int created = bpf_tc_hook_create(&hook);
      made = created == 0;
      e = created == -EEXIST ? 0 : -created;
    }
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.prog_fd = prog;
    if (e == 0) e = -bpf_tc_attach(&hook, &opts);
    if (e != 0) {
      if (made) removeIfEmpty(ifindex);
      refuse(ifindex, systemReason(e));
      continue;
    }
    a.attached_.push_back({ifindex, opts.handle, opts.priority, info.id, made});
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
  for (const auto& a : attached_) detachOwn(a);
  // Only once every filter of the relay's is off: a qdisc is removed empty.
  for (const auto& a : attached_)
    if (a.madeQdisc) removeIfEmpty(a.ifindex);
  // Done by the relay itself: the guard is told to leave unacting, as what
  // it would delete now may be another's.
  Guard guard{guardPid_, guard_};
  endGuard(guard);
}

bool Attachments::at(int ifindex) const {
  return std::any_of(attached_.begin(), attached_.end(), [&](const Attachment& a) { return a.ifindex == ifindex; });
}

}  // namespace udpproxy
