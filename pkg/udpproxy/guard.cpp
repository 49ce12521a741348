// SPDX-License-Identifier: Apache-2.0
// The guard: the netlink requests that delete the filters, made before the
// fork, and a child that sends them once the relay's end of a pipe closes.
#include "guard.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/if_ether.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace udpproxy {
namespace {

// RTM_DELTFILTER for one filter, as `tc filter del dev D ingress prio P
// handle H bpf` sends it.
struct DeleteRequest {
  nlmsghdr header;
  tcmsg tc;
  rtattr kindHeader;
  char kind[4];
};

DeleteRequest deleteRequest(const Attachment& a, uint32_t sequence) {
  DeleteRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = RTM_DELTFILTER;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_seq = sequence;
  r.tc.tcm_family = AF_UNSPEC;
  r.tc.tcm_ifindex = a.ifindex;
  r.tc.tcm_parent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS);
  r.tc.tcm_handle = a.handle;
  r.tc.tcm_info = TC_H_MAKE(a.priority << 16, htons(ETH_P_ALL));
  r.kindHeader.rta_len = RTA_LENGTH(sizeof r.kind);
  r.kindHeader.rta_type = TCA_KIND;
  std::memcpy(r.kind, "bpf", 4);
  return r;
}

// The child's whole life, in raw system calls only: it is a fork of a
// process with threads, and the sanitizers' hooks must not run in it.
[[noreturn]] void guard(int readEnd, const std::vector<DeleteRequest>& requests) {
  // Signals meant for the service (a stop, a stats request) are the
  // relay's; the guard waits for its end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE})
    ::syscall(SYS_rt_sigaction, s, &ignore, nullptr, 8);
  // It holds nothing of the relay's: no socket of it outlives the relay here.
  ::syscall(SYS_close_range, 0U, static_cast<unsigned>(readEnd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(readEnd + 1), ~0U, 0U);
  char byte;
  while (::syscall(SYS_read, readEnd, &byte, 1) != 0) {
  }
  const long sock = ::syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock >= 0) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The kernel handles each request before the send returns.
    for (const auto& r : requests) ::syscall(SYS_sendto, sock, &r, sizeof r, 0, &kernel, sizeof kernel);
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

std::expected<Guard, int> startGuard(std::span<const Attachment> attached) {
  std::vector<DeleteRequest> requests;
  try {
    for (std::size_t i = 0; i < attached.size(); ++i)
      requests.push_back(deleteRequest(attached[i], static_cast<uint32_t>(i + 1)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(e);
  }
  if (pid == 0) guard(ends[0], requests);
  ::close(ends[0]);
  return Guard{pid, ends[1]};
}

void endGuard(Guard& guard) {
  if (guard.pipe >= 0) ::close(guard.pipe);
  guard.pipe = -1;
  if (guard.pid > 0) {
    int status;
    while (::waitpid(guard.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  guard.pid = -1;
}

}  // namespace udpproxy
