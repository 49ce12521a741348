// SPDX-License-Identifier: Apache-2.0
// The loader: the program loaded from its skeleton and attached at clsact
// ingress, the sessions' entries, their stamps and the kernel's counts.
#include "offload.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "endpoint.h"
#include "error.h"
#include "log.h"
#include "offload.skel.h"
#include "route.h"
#include "rules.h"
#include "session.h"

namespace udpproxy {
namespace {

constexpr int loopback = 1;  // in every namespace
constexpr auto lookEvery = std::chrono::seconds(1);
// The least time between two passes over every session's routes.
constexpr auto passesApart = std::chrono::seconds(1);

// libbpf's own lines would bypass the log; what failed is told in its one line.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

// The same IP address, ports aside, as an interface's addresses are told.
bool sameHost(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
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

// The route a flow leaves by is asked for as the flow stands.
RouteQuery queryOf(const OffloadFlow& f) {
  RouteQuery q{f.family, {}, {}, f.sport, f.dport};
  std::memcpy(q.src, f.src, sizeof q.src);
  std::memcpy(q.dst, f.dst, sizeof q.dst);
  return q;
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
             sameHost(i->ifa_addr, a);
    };
    // A bridge's port or a bond's slave sees datagrams on their way up to
    // the interface they are taken from, which is attached itself.
    if (::access(("/sys/class/net/" + std::string(i->ifa_name) + "/master").c_str(), F_OK) == 0) continue;
    if (laddr.isUnspecified() || holds(laddr.sa()) || (haveSource && holds(reinterpret_cast<const sockaddr*>(&source))))
      found.insert(static_cast<int>(index));
  }
  ::freeifaddrs(all);
  // And the one the route to the target leaves by, which need not hold the
  // address it is sent from.
  OffloadFlow to{};
  uint32_t family = 0;
  if (haveSource && flowEndOf(reinterpret_cast<const sockaddr*>(&source), to.src, to.sport, family) &&
      flowEndOf(raddr.sa(), to.dst, to.dport, to.family) && family == to.family) {
    Routes routes;
    if (const auto r = routes.to(queryOf(to)); r && !r->local) found.insert(r->oif);
  }
  return found;
}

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

// The TTL or hop limit the system gives a socket of `family`, connected to
// `to` where given (IPv6 takes the route's), as the relay's sockets have it.
uint8_t hopsOf(int family, const UdpAddr* to) {
  int hops = 64;
  const int probe = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return static_cast<uint8_t>(hops);
  if (to != nullptr) (void)::connect(probe, to->sa(), to->length);
  int value = 0;
  socklen_t length = sizeof value;
  const bool got = family == AF_INET6 ? ::getsockopt(probe, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &length) == 0
                                      : ::getsockopt(probe, IPPROTO_IP, IP_TTL, &value, &length) == 0;
  if (got && value > 0 && value < 256) hops = value;
  ::close(probe);
  return static_cast<uint8_t>(hops);
}

// A netlink socket told of every change of the host's links, addresses and
// routes, or -1.
int routeChanges() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
                     RTMGRP_IPV6_IFINFO;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the system's sockets send IPv4 without DF (net.ipv4.ip_no_pmtu_disc).
bool noPathMtuDiscovery() {
  char value[16] = {};
  const int fd = ::open("/proc/sys/net/ipv4/ip_no_pmtu_disc", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, value, sizeof value - 1);
  ::close(fd);
  return n > 0 && value[0] != '0';
}

// The flows of a session: its client's datagrams as they arrive, and as
// they leave for the target. False where the program cannot rewrite one
// into the other in place.
bool flowsOf(const Session& session, const UdpAddr& laddr, uint16_t port, const UdpAddr& raddr, OffloadFlow& fromClient,
             OffloadFlow& toTarget) {
  ClientAddr local;
  uint32_t localFamily = 0, targetFamily = 0;
  fromClient = {};
  toTarget = {};
  // Only a flow whose families agree end to end is rewritten in place.
  return clientSentTo(laddr, port, session.localNow(), local) &&
         flowEndOf(&session.caddr().sa, fromClient.src, fromClient.sport, fromClient.family) &&
         flowEndOf(&local.sa, fromClient.dst, fromClient.dport, localFamily) &&
         flowEndOf(&session.upstream().sa, toTarget.src, toTarget.sport, toTarget.family) &&
         flowEndOf(raddr.sa(), toTarget.dst, toTarget.dport, targetFamily) && fromClient.family == localFamily &&
         toTarget.family == targetFamily && fromClient.family == toTarget.family;
}

}  // namespace

std::expected<std::unique_ptr<Offload>, std::string> Offload::start(const UdpAddr& laddr, uint16_t port,
                                                                    const UdpAddr& raddr,
                                                                    const OffloadSettings& settings,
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
    o.reset(new Offload(skel, laddr, port, raddr, settings));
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
  auto attached =
      Attachments::attach(bpf_program__fd(skel->progs.relay), interfacesFor(laddr, raddr), settings.fault, told);
  if (!attached) return std::unexpected(attached.error());
  o->attached_.emplace(std::move(*attached));
  o->hopsToTarget_ = hopsOf(raddr.family(), &raddr);
  o->hopsToClients_ = hopsOf(raddr.family(), nullptr);
  o->noPathMtuDiscovery_ = noPathMtuDiscovery();
  try {
    o->worker_ = std::thread([p = o.get()] { p->work(); });
  } catch (const std::system_error& e) {
    return std::unexpected("no thread for it: " + systemReason(e.code().value()));
  }
  // Without word of changes the routes are still asked again every pass.
  o->changes_ = routeChanges();
  o->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (o->changes_ >= 0 && o->stop_ >= 0) {
    try {
      o->watcher_ = std::thread([p = o.get()] { p->watchRoutes(p->changes_); });
    } catch (const std::system_error&) {
    }
  }
  return o;
}

Offload::Offload(offload* skeleton, UdpAddr laddr, uint16_t port, UdpAddr raddr, const OffloadSettings& settings)
    : skel_(skeleton),
      flows_(bpf_map__fd(skeleton->maps.flows)),
      counts_(bpf_map__fd(skeleton->maps.counts)),
      laddr_(std::move(laddr)),
      port_(port),
      raddr_(std::move(raddr)),
      clock_(settings.clock),
      onLook_(settings.onLook),
      onEntered_(settings.onEntered),
      routesEvery_(settings.routesEvery) {}

Offload::~Offload() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    watcher_.join();
  }
  if (worker_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (changes_ >= 0) ::close(changes_);
  attached_.reset();
  offload::destroy(skel_);
}

void Offload::entered(Session& session, bool moved) {
  // Looked at on the loader's thread: what it asks of the kernel, no loop
  // and no lookup of the table waits for.
  try {
    const std::lock_guard lock(mutex_);
    auto [it, made] = entries_.try_emplace(session.id(), Entry{&session, 0, {}, {}, false});
    // A client that sends to another destination has its replies leave
    // from there from its next datagram on: the kernel's ways go before
    // that is sent, to come back once looked at. Rare enough to be worth
    // their system calls on the loop.
    if (moved) {
      takeOut(it->second.toClient, session.id());
      takeOut(it->second.toTarget, session.id());
    }
    ++it->second.version;
    try {
      pending_.push_back(session.id());
    } catch (const std::bad_alloc&) {
      if (made) entries_.erase(it);
      throw;
    }
  } catch (const std::bad_alloc&) {
    // Not looked at: the sockets relay what the map does not hold of it,
    // which is right wherever its client sends.
    decline(noRoom, 0);
    return;
  }
  wake_.notify_one();
}

void Offload::left(const Session& session) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(session.id());
  if (it == entries_.end()) return;
  takeOut(it->second.toClient, session.id());
  takeOut(it->second.toTarget, session.id());
  entries_.erase(it);
}

void Offload::takeOut(Way& way, uint64_t id) {
  if (!way.inMap) return;
  way.inMap = false;
  // A client's flow may be its next session's already, entered once this
  // one left the table: that one's entry stays.
  if (way.value.toward_client == 0) {
    OffloadRewrite now{};
    if (bpf_map_lookup_elem(flows_, &way.key, &now) != 0 || now.owner != id) return;
  }
  bpf_map_delete_elem(flows_, &way.key);
}

bool Offload::stopping() {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void Offload::watchRoutes(int changes) {
  // Any change of a link, an address or a route may move a session's ways:
  // the loader asks every session's routes again at once, so that the
  // kernel does not send on by a way that has gone.
  pollfd fds[2] = {{changes, POLLIN, 0}, {stop_, POLLIN, 0}};
  alignas(nlmsghdr) char buf[8192];
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    bool changed = false;
    while (::recv(changes, buf, sizeof buf, MSG_DONTWAIT) > 0 || errno == ENOBUFS) changed = true;
    if (!changed) continue;
    {
      const std::lock_guard lock(mutex_);
      routesChanged_ = true;
    }
    wake_.notify_one();
  }
}

void Offload::work() {
  Routes routes;
  std::vector<uint64_t> ids, all;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  auto nextLook = now() + lookEvery;
  auto nextRoutes = now() + routesEvery_;
  auto lastPass = now() - passesApart;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait_until(lock, std::min(nextLook, nextRoutes),
                     [this] { return stopping_ || !pending_.empty() || routesChanged_; });
    if (stopping_) return;
    ids.swap(pending_);
    installing_ = true;
    // Every session's routes asked again when the system says they changed,
    // and now and then besides: a path MTU learnt from the network is told
    // to no one.
    // A burst of changes (a link that goes, its routes with it) is looked
    // at once at its start and once a moment later, not a pass a message.
    if (std::exchange(routesChanged_, false)) nextRoutes = std::min(nextRoutes, lastPass + passesApart);
    const bool routesDue = now() >= nextRoutes;
    if (routesDue) {
      lastPass = now();
      nextRoutes = lastPass + routesEvery_;
      try {
        all.reserve(entries_.size());
        for (const auto& [id, entry] : entries_) all.push_back(id);
      } catch (const std::bad_alloc&) {
        all.clear();
      }
    }
    lock.unlock();
    for (const uint64_t id : ids) install(id, routes, false);
    ids.clear();
    if (routesDue) routes.forget();
    for (const uint64_t id : all) install(id, routes, true);
    all.clear();
    lock.lock();
    installing_ = false;
    if (pending_.empty()) settled_.notify_all();
    lock.unlock();
    if (now() >= nextLook) {
      (void)refresh();
      routes.forget();
      nextLook = now() + lookEvery;
      if (onLook_) onLook_();
    }
    lock.lock();
  }
}

void Offload::install(uint64_t id, Routes& routes, bool again) {
  OffloadFlow fromClient, toTarget;
  uint64_t version;
  bool rewritable;
  {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;  // gone meanwhile
    version = it->second.version;
    rewritable = flowsOf(*it->second.session, laddr_, port_, raddr_, fromClient, toTarget);
    if (!rewritable) {
      takeOut(it->second.toClient, id);
      takeOut(it->second.toTarget, id);
    }
  }
  if (!rewritable) {
    if (!again) decline(addresses, 0);
    return;
  }
  if (again && stopping()) return;

  // Each way arrives by the route to where it comes from and leaves by the
  // route to where it goes, as the relay's sockets would send it. Asked
  // without the lock: the answers take the kernel a while.
  const auto toTargetRoute = routes.to(queryOf(toTarget));
  const auto toClientRoute = routes.to(queryOf(reversed(fromClient)));
  unsigned why = 0;
  int where = 0;
  Way forward, back;
  forward.key = fromClient;
  forward.value.to = toTarget;
  forward.value.cut = maxRequest;
  forward.value.hops = hopsToTarget_;
  forward.value.owner = id;
  back.key = reversed(toTarget);
  back.value.to = reversed(fromClient);
  back.value.cut = maxReply;
  back.value.toward_client = 1;
  back.value.hops = hopsToClients_;
  back.value.owner = id;
  const auto interfaceOf = [](const Route& r) { return r.local ? loopback : r.oif; };
  const auto doable = [&](Way& way, const Route& in, const Route& out) {
    way.value.in_ifindex = static_cast<uint32_t>(interfaceOf(in));
    way.value.out_ifindex = static_cast<uint32_t>(interfaceOf(out));
    way.value.mtu = out.local ? 65535 : out.mtu;
    // As the sockets send by that route.
    if (out.hops != 0) way.value.hops = out.hops;
    way.value.df = out.df && !noPathMtuDiscovery_ ? 1 : 0;
    for (const int ifindex : {interfaceOf(in), interfaceOf(out)}) {
      if (attached_->at(ifindex)) continue;
      why |= unattached;
      where = ifindex;
      return false;
    }
    // Delivered here from another interface, a datagram with a local source
    // is a martian to IPv4's input routing (IPv6's takes it).
    if (toTarget.family == 4 && out.local && interfaceOf(in) != loopback) {
      why |= martian;
      return false;
    }
    return true;
  };
  bool forwardOk = false, backOk = false;
  if (!toTargetRoute || !toClientRoute) {
    why |= noRoute;
  } else {
    forwardOk = doable(forward, *toClientRoute, *toTargetRoute);
    backOk = doable(back, *toTargetRoute, *toClientRoute);
  }

  {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    // Gone meanwhile, or asked for again: the later look decides.
    if (it == entries_.end() || it->second.version != version) return;
    Entry& e = it->second;
    // The replies' way first, so that no reply of a datagram the kernel
    // relayed finds none.
    for (auto [ok, mine, now] :
         {std::tuple{backOk, &back, &e.toClient}, std::tuple{forwardOk, &forward, &e.toTarget}}) {
      if (now->inMap && (!ok || !sameFlow(now->key, mine->key))) takeOut(*now, id);
      if (!ok) continue;
      const bool kept = now->inMap;
      if (kept && std::memcmp(&now->value, &mine->value, sizeof mine->value) == 0) continue;
      const uint64_t seen = kept ? now->seen : 0;
      // What the kernel stamped since the last look stays.
      OffloadRewrite inKernel{};
      if (kept && bpf_map_lookup_elem(flows_, &mine->key, &inKernel) == 0) mine->value.last = inKernel.last;
      if (bpf_map_update_elem(flows_, &mine->key, &mine->value, BPF_ANY) != 0) {
        why |= noRoom;
        // What the map held stays there where it could not be replaced: it
        // goes now, or, failing that, when the session leaves.
        if (kept && bpf_map_delete_elem(flows_, &mine->key) != 0) continue;
        now->inMap = false;
        continue;
      }
      *now = *mine;
      now->value.last = 0;  // the loader's copy holds what it wrote, less the stamp
      now->inMap = true;
      now->seen = seen;
    }
  }
  if (onEntered_ && !again) onEntered_();
  if (why == 0 || again) return;
  {
    // Counted once for the session, wherever its client goes.
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || std::exchange(it->second.declined, true)) return;
  }
  decline(why, where);
}

void Offload::decline(unsigned why, int ifindex) {
  declined_.fetch_add(1, std::memory_order_relaxed);
  const unsigned fresh = why & ~told_.fetch_or(why, std::memory_order_relaxed);
  if (fresh == 0) return;
  constexpr std::string_view lead = "offload: sessions left to the sockets, wholly or one way: ";
  std::string line;
  try {
    if (fresh & addresses) logLine(std::string(lead) + "addresses the program cannot rewrite in place");
    if (fresh & martian)
      logLine(std::string(lead) +
              "a local address reached from another interface, which the kernel takes for a martian");
    if (fresh & unattached) {
      char name[IF_NAMESIZE] = {};
      line = std::string(lead) + "an interface the program is not attached at (";
      line += ::if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr ? name : std::to_string(ifindex);
      line += "), down at the start or refusing it";
      logLine(line);
    }
    if (fresh & noRoute) logLine(std::string(lead) + "no unicast or local route to an end");
    if (fresh & noRoom) logLine(std::string(lead) + "no room for them in the map");
  } catch (const std::bad_alloc&) {
    // Told as counted, in the figures.
  }
}

void Offload::settle() {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || (pending_.empty() && !installing_); });
}

bool Offload::refresh() {
  const std::lock_guard lock(looking_);
  return look();
}

bool Offload::look() {
  // Read a batch at a time without the table's lock, so that sessions are
  // made and ended meanwhile, in room of a fixed size however many there are.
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
    const int64_t now = clock_();
    std::unique_lock lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) {
      // A few at a time: a session entered meanwhile waits for the lock
      // under the table's.
      if (i % 256 == 255) {
        lock.unlock();
        lock.lock();
      }
      const auto& v = values_[i];
      if (v.last == 0) continue;
      const auto it = entries_.find(v.owner);
      if (it == entries_.end()) continue;
      Entry& e = it->second;
      const bool fromClient = v.toward_client == 0;
      Way& way = fromClient ? e.toTarget : e.toClient;
      if (!way.inMap || !sameFlow(keys_[i], way.key)) continue;
      if (v.last <= way.seen) continue;
      way.seen = v.last;
      // The kernel's time, as an age, on the relay's clock. The session
      // is in entries_, so in the table still, and alive.
      e.session->activeInKernel(now - (kernel - static_cast<int64_t>(v.last)), fromClient);
    }
  }
  return true;
}

void Offload::addTo(Stats& s) const {
  const int cpus = libbpf_num_possible_cpus();
  s.kernelDeclined += declined_.load(std::memory_order_relaxed);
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
      total[way].passed += c.passed;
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
  s.kernelPassed += total[0].passed + total[1].passed;
}

}  // namespace udpproxy
