// SPDX-License-Identifier: Apache-2.0
// The loader: the program loaded from its skeleton and attached at clsact
// ingress, the sessions' entries, their stamps and the kernel's counts.
#include "offload.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <utility>

#include "error.h"
#include "loop.h"
#include "offload.skel.h"
#include "session.h"

namespace udpproxy {
namespace {

constexpr int loopback = 1;  // in every namespace
constexpr std::size_t maxRequest = 2048;

// libbpf's own lines would bypass the log; what failed is told in its one line.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

// One end of a flow from a socket address: an IPv4-mapped IPv6 address as
// the IPv4 one it is on the wire. False for anything else.
bool endOf(const sockaddr* sa, uint32_t (&addr)[4], uint16_t& port, uint32_t& family) {
  std::memset(addr, 0, sizeof addr);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    addr[0] = in->sin_addr.s_addr;
    port = in->sin_port;
    family = 4;
    return true;
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  port = in6->sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    std::memcpy(&addr[0], &in6->sin6_addr.s6_addr[12], 4);
    family = 4;
    return true;
  }
  // A link-local address means something only with its interface.
  if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&in6->sin6_addr)) return false;
  std::memcpy(addr, &in6->sin6_addr, 16);
  family = 6;
  return true;
}

// Where a session's client sends to, as a socket address: the listening
// address where it is one, else the destination its datagrams carried.
bool localOf(const UdpAddr& laddr, uint16_t port, const LocalAddr& local, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (!laddr.isUnspecified()) {
    std::memcpy(&out, &laddr.storage, laddr.length);
  } else if (local.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_addr = local.v4.ipi_spec_dst;
  } else if (local.family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = local.v6.ipi6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) return false;
  } else {
    return false;
  }
  if (out.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(out).sin_port = htons(port);
  if (out.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(out).sin6_port = htons(port);
  return true;
}

bool sameAddr(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
}

// The interfaces the program is attached to: loopback; every one that is up
// for a wildcard listening address, else the one that holds it; and the one
// that holds the address the system sends to the target from.
std::set<int> interfacesFor(const UdpAddr& laddr, const UdpAddr& raddr) {
  std::set<int> found{loopback};
  sockaddr_storage source{};
  bool haveSource = false;
  if (const int probe = ::socket(raddr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0); probe >= 0) {
    socklen_t length = sizeof source;
    haveSource = ::connect(probe, raddr.sa(), raddr.length) == 0 &&
                 ::getsockname(probe, reinterpret_cast<sockaddr*>(&source), &length) == 0;
    ::close(probe);
  }
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return found;
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    const auto holds = [&](const sockaddr* a) {
      return i->ifa_addr != nullptr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) &&
             sameAddr(i->ifa_addr, a);
    };
    if (laddr.isUnspecified() || holds(laddr.sa()) || (haveSource && holds(reinterpret_cast<const sockaddr*>(&source))))
      found.insert(static_cast<int>(index));
  }
  ::freeifaddrs(all);
  return found;
}

OffloadFlow reversed(const OffloadFlow& f) {
  OffloadFlow r{};
  std::memcpy(r.src, f.dst, sizeof r.src);
  std::memcpy(r.dst, f.src, sizeof r.dst);
  r.sport = f.dport;
  r.dport = f.sport;
  r.family = f.family;
  return r;
}

bool sameFlow(const OffloadFlow& a, const OffloadFlow& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the process holds what loading a program takes: then a refusal
// is the verifier's, not the capabilities'.
bool mayLoad() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32) & 1U) != 0; };
  return has(CAP_SYS_ADMIN) || (has(CAP_BPF) && has(CAP_NET_ADMIN));
}

int64_t kernelNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::expected<std::unique_ptr<Offload>, std::string> Offload::start(const UdpAddr& laddr, uint16_t port,
                                                                    const UdpAddr& raddr, const AttachFault& fault,
                                                                    std::string& told) {
  libbpf_set_print(quiet);
  offload* skel = offload::open_and_load();
  if (skel == nullptr) {
    const int e = errno;
    std::string line = "cannot load the BPF program: ";
    line += systemReason(e);
    if (e == EPERM || e == EACCES)
      line += mayLoad() ? " (the kernel's verifier refused it)" : " (it needs CAP_BPF and CAP_NET_ADMIN)";
    return std::unexpected(line);
  }
  std::unique_ptr<Offload> o;
  try {
    o.reset(new Offload(skel, laddr, port, raddr));
  } catch (const std::bad_alloc&) {
    offload::destroy(skel);
    return std::unexpected(std::string("no memory for it"));
  }
  // The program that relays is reached only through a map the process
  // holds, which the kernel empties once the process has gone.
  const uint32_t zero = 0;
  const int relaying = bpf_program__fd(skel->progs.relay_sessions);
  if (bpf_map_update_elem(bpf_map__fd(skel->maps.life), &zero, &relaying, BPF_ANY) != 0)
    return std::unexpected("cannot tie the program to the process: " + systemReason(errno));
  auto attached = Attachments::attach(bpf_program__fd(skel->progs.relay), interfacesFor(laddr, raddr), fault, told);
  if (!attached) return std::unexpected(attached.error());
  o->attached_.emplace(std::move(*attached));
  return o;
}

Offload::Offload(offload* skeleton, UdpAddr laddr, uint16_t port, UdpAddr raddr)
    : skel_(skeleton),
      flows_(bpf_map__fd(skeleton->maps.flows)),
      counts_(bpf_map__fd(skeleton->maps.counts)),
      laddr_(std::move(laddr)),
      port_(port),
      raddr_(std::move(raddr)) {}

Offload::~Offload() {
  attached_.reset();
  offload::destroy(skel_);
}

void Offload::install(Session& session) {
  OffloadFlow fromClient{}, toTarget{};
  sockaddr_storage local;
  uint32_t localFamily = 0, targetFamily = 0;
  // Only a flow whose families agree end to end is rewritten in place.
  if (!localOf(laddr_, port_, session.localNow(), local) ||
      !endOf(&session.caddr().sa, fromClient.src, fromClient.sport, fromClient.family) ||
      !endOf(reinterpret_cast<const sockaddr*>(&local), fromClient.dst, fromClient.dport, localFamily) ||
      !endOf(&session.upstream().sa, toTarget.src, toTarget.sport, toTarget.family) ||
      !endOf(raddr_.sa(), toTarget.dst, toTarget.dport, targetFamily) || fromClient.family != localFamily ||
      toTarget.family != targetFamily || fromClient.family != toTarget.family)
    return remove(session);
  const uint64_t owner = reinterpret_cast<uintptr_t>(&session);
  OffloadRewrite forward{};
  forward.to = toTarget;
  forward.cut = maxRequest;
  forward.owner = owner;
  OffloadRewrite back{};
  back.to = reversed(fromClient);
  back.cut = maxReply;
  back.toward_client = 1;
  back.owner = owner;
  const OffloadFlow replies = reversed(toTarget);

  const std::lock_guard lock(mutex_);
  Entry* entry;
  try {
    entry = &entries_[&session];
  } catch (const std::bad_alloc&) {
    return;
  }
  // A client that moved to another destination leaves its old entry.
  if (entry->toTarget.family != 0) {
    if (!sameFlow(entry->toTarget, fromClient)) bpf_map_delete_elem(flows_, &entry->toTarget);
    if (!sameFlow(entry->toClient, replies)) bpf_map_delete_elem(flows_, &entry->toClient);
  }
  entry->toTarget = fromClient;
  entry->toClient = replies;
  // The replies' entry first: the client's datagrams tell it their interface.
  if (bpf_map_update_elem(flows_, &replies, &back, BPF_ANY) != 0 ||
      bpf_map_update_elem(flows_, &fromClient, &forward, BPF_ANY) != 0) {
    bpf_map_delete_elem(flows_, &replies);
    bpf_map_delete_elem(flows_, &fromClient);
    entries_.erase(&session);
  }
}

void Offload::remove(const Session& session) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(const_cast<Session*>(&session));
  if (it == entries_.end()) return;
  bpf_map_delete_elem(flows_, &it->second.toTarget);
  bpf_map_delete_elem(flows_, &it->second.toClient);
  entries_.erase(it);
}

bool Offload::refresh(Clock clock) {
  const std::lock_guard lock(looking_);
  return look(clock);
}

void Offload::refreshIfOlder(Clock clock, int64_t every) {
  const std::unique_lock lock(looking_, std::try_to_lock);
  if (!lock.owns_lock() || clock() - looked_ < every) return;
  (void)look(clock);
}

bool Offload::look(Clock clock) {
  // Read a batch at a time without the table's lock, so that sessions are
  // made and ended meanwhile, in room of a fixed size however many there are.
  looked_ = clock();
  constexpr uint32_t batchSize = 4096;
  try {
    keys_.resize(batchSize);
    values_.resize(batchSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t batch = 0;
  for (bool first = true, end = false; !end; first = false) {
    uint32_t count = batchSize;
    bpf_map_batch_opts opts{};
    opts.sz = sizeof opts;
    uint32_t next = 0;
    const int r =
        bpf_map_lookup_batch(flows_, first ? nullptr : &batch, &next, keys_.data(), values_.data(), &count, &opts);
    if (r != 0 && errno != ENOENT) return false;
    end = r != 0;
    batch = next;
    // Both clocks read after the stamps: a stamp the batch saw is older
    // than both, whenever the relay's clock moved.
    const int64_t kernel = kernelNow();
    const int64_t now = clock();
    const std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) {
      const auto& v = values_[i];
      if (v.last == 0) continue;
      const auto it = entries_.find(reinterpret_cast<Session*>(static_cast<uintptr_t>(v.owner)));
      if (it == entries_.end()) continue;
      Entry& e = it->second;
      const bool fromClient = v.toward_client == 0;
      if (!sameFlow(keys_[i], fromClient ? e.toTarget : e.toClient)) continue;
      uint64_t& seen = fromClient ? e.seenToTarget : e.seenToClient;
      if (v.last <= seen) continue;
      seen = v.last;
      // The kernel's time, as an age, on the relay's clock.
      it->first->activeInKernel(now - (kernel - static_cast<int64_t>(v.last)), fromClient);
    }
  }
  return true;
}

void Offload::addTo(Stats& s) const {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return;
  std::vector<OffloadCounts> perCpu;
  try {
    perCpu.resize(static_cast<std::size_t>(cpus));
  } catch (const std::bad_alloc&) {
    return;
  }
  // Entry 0 counts the clients' datagrams, 1 the replies.
  OffloadCounts total[2] = {};
  for (uint32_t way = 0; way < 2; ++way) {
    if (bpf_map_lookup_elem(counts_, &way, perCpu.data()) != 0) continue;
    for (const auto& c : perCpu) {
      total[way].datagrams += c.datagrams;
      total[way].bytes += c.bytes;
      total[way].cut += c.cut;
      total[way].dropped += c.dropped;
    }
  }
  s.in += total[0].datagrams;
  s.inBytes += total[0].bytes;
  s.inCut += total[0].cut;
  s.inDropped += total[0].dropped;
  s.out += total[1].datagrams;
  s.outBytes += total[1].bytes;
  s.outCut += total[1].cut;
  s.outDropped += total[1].dropped;
}

}  // namespace udpproxy
