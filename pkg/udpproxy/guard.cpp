// SPDX-License-Identifier: Apache-2.0
// The guard: the netlink requests that check and delete the relay's filters
// and remove the qdiscs it made, all built before the fork, and a child that
// sends them once the relay's end of a socket pair closes without a word.
#include "guard.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace udpproxy {
namespace {

// What the relay says at a clean end, its filters detached: the guard then
// leaves without a request.
constexpr char done = 'd';

// Room for one read of the kernel's answers: a dump's buffer is a page or
// so; a message cut short could hide a filter.
constexpr std::size_t answerRoom = std::size_t{64} * 1024;

constexpr uint32_t ingress = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS);
constexpr uint32_t egress = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS);

// One tc request: a filter's or a qdisc's with its kind, or a dump of a
// hook's filters without one.
struct TcRequest {
  nlmsghdr header;
  tcmsg tc;
  rtattr kindHeader;
  char kind[8];
};

TcRequest tcRequest(uint16_t type, uint16_t flags, uint32_t sequence, int ifindex, uint32_t parent, const char* kind) {
  TcRequest r{};
  r.header.nlmsg_len = NLMSG_LENGTH(sizeof r.tc);
  r.header.nlmsg_type = type;
  r.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  r.header.nlmsg_seq = sequence;
  r.tc.tcm_family = AF_UNSPEC;
  r.tc.tcm_ifindex = ifindex;
  r.tc.tcm_parent = parent;
  if (kind != nullptr) {
    const std::size_t length = std::strlen(kind) + 1;
    r.kindHeader.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    r.kindHeader.rta_type = TCA_KIND;
    std::memcpy(r.kind, kind, length);
    r.header.nlmsg_len += RTA_SPACE(length);
  }
  return r;
}

// The relay's filter `a`, as `tc filter get|del dev D ingress protocol all
// prio P handle H bpf` names it.
TcRequest filterRequest(uint16_t type, uint16_t flags, const Attachment& a, uint32_t sequence) {
  TcRequest r = tcRequest(type, flags, sequence, a.ifindex, ingress, "bpf");
  r.tc.tcm_handle = a.handle;
  r.tc.tcm_info = TC_H_MAKE(a.priority << 16, htons(ETH_P_ALL));
  return r;
}

// Every filter at one hook of the clsact qdisc, of any kind, on any chain.
TcRequest dumpRequest(int ifindex, uint32_t parent, uint32_t sequence) {
  return tcRequest(RTM_GETTFILTER, NLM_F_DUMP, sequence, ifindex, parent, nullptr);
}

// The clsact qdisc, as `tc qdisc del dev D clsact` names it.
TcRequest qdiscDelete(int ifindex, uint32_t sequence) {
  TcRequest r = tcRequest(RTM_DELQDISC, NLM_F_ACK, sequence, ifindex, TC_H_CLSACT, "clsact");
  r.tc.tcm_handle = TC_H_MAKE(TC_H_CLSACT, 0);
  return r;
}

// What follows runs in the guard too: raw system calls only, and no call
// into a library, whose locks another thread of the relay may have held at
// the fork, nor into a sanitizer's runtime.

// The kernel's answer to `r`, read into `room`: `each` sees each message of
// it, a get's reply or a dump's filters. 0, or the errno the kernel or the
// socket gave.
template <class Each>
int ask(long sock, const TcRequest& r, std::span<char> room, Each&& each) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::syscall(SYS_sendto, sock, &r, r.header.nlmsg_len, 0, &kernel, sizeof kernel) < 0) return errno;
  const bool dump = (r.header.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  // A dump comes a buffer a read, and each read waits a second at most.
  for (int reads = 0; reads < 100000; ++reads) {
    const long n = ::syscall(SYS_recvfrom, sock, room.data(), room.size(), MSG_TRUNC, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    const auto length = static_cast<std::size_t>(n);
    if (length > room.size()) return EMSGSIZE;
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= length) {
      auto* m = reinterpret_cast<nlmsghdr*>(room.data() + at);
      if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > length - at) return EPROTO;
      at += NLMSG_ALIGN(m->nlmsg_len);
      // An answer to an earlier request, as an error of one sent unasked for.
      if (m->nlmsg_seq != r.header.nlmsg_seq) continue;
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return EPROTO;
        return -*reinterpret_cast<const int*>(NLMSG_DATA(m));
      }
      // A dump's end, with how it ended where the kernel says.
      if (m->nlmsg_type == NLMSG_DONE)
        return m->nlmsg_len >= NLMSG_LENGTH(sizeof(int)) ? -*reinterpret_cast<const int*>(NLMSG_DATA(m)) : 0;
      each(*m);
      if (!dump) return 0;
    }
  }
  return EIO;
}

// The attribute of `type` between `at` and `end`, or none.
const rtattr* attribute(const char* at, const char* end, int type) {
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(rtattr))) {
    const auto* a = reinterpret_cast<const rtattr*>(at);
    if (a->rta_len < sizeof(rtattr) || a->rta_len > end - at) return nullptr;
    if ((a->rta_type & NLA_TYPE_MASK) == type) return a;
    at += RTA_ALIGN(a->rta_len);
  }
  return nullptr;
}

// The id of the program that the filter of `m` runs, its options'
// TCA_BPF_ID; 0 where it has none, as a filter of classic BPF.
uint32_t programOf(const nlmsghdr& m) {
  if (m.nlmsg_type != RTM_NEWTFILTER || m.nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg))) return 0;
  const char* start = reinterpret_cast<const char*>(&m);
  const rtattr* options = attribute(start + NLMSG_LENGTH(sizeof(tcmsg)), start + m.nlmsg_len, TCA_OPTIONS);
  if (options == nullptr) return 0;
  const char* inner = reinterpret_cast<const char*>(options);
  const rtattr* id = attribute(inner + RTA_LENGTH(0), inner + options->rta_len, TCA_BPF_ID);
  if (id == nullptr || id->rta_len < RTA_LENGTH(sizeof(uint32_t))) return 0;
  std::array<unsigned char, sizeof(uint32_t)> bytes{};
  const auto* from = reinterpret_cast<const unsigned char*>(id) + RTA_LENGTH(0);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = from[i];
  return std::bit_cast<uint32_t>(bytes);
}

// Whether any filter is at the hooks the dumps `in` and `out` name, in
// `found`; 0 or the errno either dump failed with.
int filtersAt(long sock, const TcRequest& in, const TcRequest& out, std::span<char> room, bool& found) {
  found = false;
  const auto seen = [&found](const nlmsghdr& m) { found = found || m.nlmsg_type == RTM_NEWTFILTER; };
  if (const int e = ask(sock, in, room, seen); e != 0) return e;
  return ask(sock, out, room, seen);
}

// A netlink socket whose reads wait a second at most: the kernel answers
// before its send returns, but a guard must not hang on one that does not.
long routeSocket() {
  const long sock = ::syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return -errno;
  timeval wait{};
  wait.tv_sec = 1;
  ::syscall(SYS_setsockopt, sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return sock;
}

// What the guard sends, all of it made before the fork.
struct Plan {
  struct Filter {
    TcRequest get, remove;
    uint32_t program;
  };
  struct Qdisc {
    TcRequest ingress, egress, remove;
  };
  std::vector<Filter> filters;
  std::vector<Qdisc> qdiscs;
  std::vector<char> room;
};

// The child's whole life, in raw system calls only: it is a fork of a
// process with threads, and the sanitizers' hooks must not run in it.
[[noreturn]] void guard(int end, Plan& plan) {
  // Signals meant for the service (a stop, a stats request) are the
  // relay's; the guard waits for its end.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE})
    ::syscall(SYS_rt_sigaction, s, &ignore, nullptr, 8);
  // It holds nothing of the relay's: no socket of it outlives the relay here.
  ::syscall(SYS_close_range, 0U, static_cast<unsigned>(end - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(end + 1), ~0U, 0U);
  for (;;) {
    char byte = 0;
    const long n = ::syscall(SYS_read, end, &byte, 1);
    if (n == 0) break;  // the relay is gone unsaid: it died
    if (n == 1 && byte == done) ::syscall(SYS_exit_group, 0);
    // A guard that can no longer watch leaves: a filter left behind relays
    // nothing once the relay is gone, where one deleted under a live relay
    // would end its mode unseen.
    if (n < 0 && errno != EINTR) ::syscall(SYS_exit_group, 1);
  }
  const long sock = routeSocket();
  if (sock >= 0) {
    const std::span<char> room(plan.room);
    // Only a filter that still runs the relay's program: one found there
    // since is another's.
    for (const auto& f : plan.filters) {
      uint32_t runs = 0;
      if (ask(sock, f.get, room, [&runs](const nlmsghdr& m) { runs = programOf(m); }) == 0 && runs == f.program)
        ask(sock, f.remove, room, [](const nlmsghdr&) {});
    }
    // Then the qdiscs the relay made, if nothing at all is left on them.
    for (const auto& q : plan.qdiscs) {
      bool found = true;
      if (filtersAt(sock, q.ingress, q.egress, room, found) == 0 && !found)
        ask(sock, q.remove, room, [](const nlmsghdr&) {});
    }
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

std::expected<Guard, int> startGuard(std::span<const Attachment> attached) {
  Plan plan;
  try {
    uint32_t sequence = 0;
    for (const auto& a : attached) {
      Plan::Filter f{};
      f.get = filterRequest(RTM_GETTFILTER, 0, a, ++sequence);
      f.remove = filterRequest(RTM_DELTFILTER, NLM_F_ACK, a, ++sequence);
      f.program = a.program;
      plan.filters.push_back(f);
    }
    for (const auto& a : attached) {
      if (!a.madeQdisc) continue;
      Plan::Qdisc q{};
      q.ingress = dumpRequest(a.ifindex, ingress, ++sequence);
      q.egress = dumpRequest(a.ifindex, egress, ++sequence);
      q.remove = qdiscDelete(a.ifindex, ++sequence);
      plan.qdiscs.push_back(q);
    }
    plan.room.resize(answerRoom);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  // A socket pair, not a pipe: the word said at a clean end must not raise
  // SIGPIPE in the relay where the guard has gone.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(e);
  }
  if (pid == 0) guard(ends[0], plan);
  ::close(ends[0]);
  return Guard{pid, ends[1]};
}

void endGuard(Guard& guard) {
  if (guard.pipe >= 0) {
    // Said before the close, so read before the end: a guard already gone
    // needs no word.
    ::send(guard.pipe, &done, 1, MSG_NOSIGNAL);
    ::close(guard.pipe);
  }
  guard.pipe = -1;
  if (guard.pid > 0) {
    int status;
    while (::waitpid(guard.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  guard.pid = -1;
}

std::expected<bool, int> filtersLeft(int ifindex) {
  std::vector<char> room;
  try {
    room.resize(answerRoom);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  const long sock = routeSocket();
  if (sock < 0) return std::unexpected(static_cast<int>(-sock));
  bool found = true;
  const int e = filtersAt(sock, dumpRequest(ifindex, ingress, 1), dumpRequest(ifindex, egress, 2), room, found);
  ::close(static_cast<int>(sock));
  if (e != 0) return std::unexpected(e);
  return found;
}

}  // namespace udpproxy
