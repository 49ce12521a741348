// SPDX-License-Identifier: Apache-2.0
// New clients past a namespace's small ephemeral port range: who is served, who keeps a session, what is told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "supervisor.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

const std::string tarnwick = TARNWICK_BINARY;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// 1,000 ports in each test's namespace; every port a test binds itself lies
// outside them, so only the relay's upstream sockets take them.
constexpr int rangeLow = 40000, rangeHigh = 40999;
constexpr int rangeSize = rangeHigh - rangeLow + 1;
// Addresses of test clients: 127.0.0.2 and up, a port of their own each.
constexpr int clientHosts = 249;
// New clients a second, and how long each waits for its reply.
constexpr auto clientGap = 2500us;
constexpr auto replyWait = 1s;

bool underCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A namespace of its own for each test, with the small range, that the
// test's thread is in for the whole test: the relay, its target and its
// clients (threads and children included) all live there.
class Room : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = netnsMissing(); !why.empty()) {
      if (underCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ns_.emplace("room");
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->run("sysctl -qw net.ipv4.ip_local_port_range='" + std::to_string(rangeLow) + " " +
                         std::to_string(rangeHigh) + "'"));
    inside_.emplace(*ns_);
    ASSERT_TRUE(inside_->ok());
    // What this thread now sees is what the relay and freePort() see.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    range >> low >> high;
    ASSERT_EQ(low, rangeLow);
    ASSERT_EQ(high, rangeHigh);
  }

 protected:
  // Narrows the namespace's range to `low`-`high`, as this thread and the
  // relay it starts then see it.
  bool narrowRange(int low, int high) const {
    if (!ns_->run("sysctl -qw net.ipv4.ip_local_port_range='" + std::to_string(low) + " " + std::to_string(high) + "'"))
      return false;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int l = 0, h = 0;
    range >> l >> h;
    return l == low && h == high;
  }

 private:
  std::optional<Netns> ns_;
  std::optional<InNetns> inside_;  // left before the namespace is removed
};

std::string clientIp(int i) { return "127.0.0." + std::to_string(2 + i % clientHosts); }
uint16_t clientPort(int i, uint16_t first) { return static_cast<uint16_t>(first + i / clientHosts); }
std::string query(int id) { return "q " + std::to_string(id); }

// A target on 127.0.0.1 at a port below the range. It notes each query's id,
// and the source ports of datagrams that carry an established client's
// marker (their first word, "est..." or "log..."); it answers everything
// but a "log..." datagram, or nothing.
class Target {
 public:
  explicit Target(bool answers) : socket_(AF_INET, "127.0.0.1", freePort(AF_INET)), answers_(answers) {
    // Bursts of new clients must not overflow it while it waits its turn for
    // a core.
    const int buffer = 8 << 20;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  std::string address() const { return socket_.address(); }
  std::size_t seen(int from, int to) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(ids_.begin(), ids_.end(), [&](int id) { return id >= from && id < to; }));
  }
  std::size_t seenAll() const {
    const std::lock_guard lock(mutex_);
    return ids_.size();
  }
  std::set<uint16_t> markedPorts() const { return marked("est"); }
  std::set<uint16_t> marked(const std::string& marker) const {
    const std::lock_guard lock(mutex_);
    const auto it = marked_.find(marker);
    return it == marked_.end() ? std::set<uint16_t>{} : it->second;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::string buf(2048, '\0');
    while (!stop.stop_requested()) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (int i = 0; i < 1024; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        const std::string_view got(buf.data(), static_cast<std::size_t>(n));
        {
          const std::lock_guard lock(mutex_);
          if (got.starts_with("q ")) {
            int id = -1;
            std::from_chars(got.data() + 2, got.data() + got.size(), id);
            ids_.insert(id);
          } else if (got.starts_with("est") || got.starts_with("log")) {
            marked_[std::string(got.substr(0, got.find(' ')))].insert(ntohs(from.sin_port));
          }
        }
        if (answers_ && !got.starts_with("log"))
          (void)::sendto(socket_.fd(), got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Udp socket_;
  const bool answers_;
  mutable std::mutex mutex_;
  std::set<int> ids_;
  std::map<std::string, std::set<uint16_t>> marked_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Stub-resolver clients: `count` of them, 400 a second, each one query from
// its own new address and port, waiting up to a second for its answer.
// Whether each was answered, by id (its order of sending).
std::vector<char> stubClients(uint16_t relayPort, int count, uint16_t firstPort) {
  struct Pending {
    std::unique_ptr<Udp> socket;
    int id;
    Clock::time_point deadline;
  };
  std::vector<char> answered(static_cast<std::size_t>(count), 0);
  std::deque<Pending> pending;  // in the order sent, so the earliest deadline first
  std::vector<pollfd> fds;
  const auto start = Clock::now();
  const auto hardEnd = start + clientGap * count + replyWait + 5s;
  int next = 0;
  while ((next < count || !pending.empty()) && Clock::now() < hardEnd) {
    auto now = Clock::now();
    for (; next < count && start + clientGap * next <= now; ++next) {
      auto c = std::make_unique<Udp>(AF_INET, clientIp(next), clientPort(next, firstPort));
      const std::string q = query(next);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(relayPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::sendto(c->fd(), q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pending.push_back({std::move(c), next, now + replyWait});
    }
    while (!pending.empty() && pending.front().deadline <= now) pending.pop_front();
    auto wake = next < count ? start + clientGap * next : now + 10ms;
    if (!pending.empty()) wake = std::min(wake, pending.front().deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now + 999us);
    fds.clear();
    for (const auto& p : pending) fds.push_back({p.socket->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10))) <= 0) continue;
    std::vector<bool> done(pending.size(), false);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      done[i] = true;
      if (auto r = pending[i].socket->receive(0ms); r && r->data == query(pending[i].id) && r->port() == relayPort)
        answered[static_cast<std::size_t>(pending[i].id)] = 1;
    }
    std::deque<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (!done[i]) still.push_back(std::move(pending[i]));
    pending = std::move(still);
  }
  return answered;
}

int answeredIn(const std::vector<char>& answered, std::size_t from, std::size_t to) {
  return static_cast<int>(std::count(answered.begin() + static_cast<std::ptrdiff_t>(from),
                                     answered.begin() + static_cast<std::ptrdiff_t>(to), 1));
}

// What the log told of sessions ended early: the sum of the lines' counts,
// the lines, and the reasons they gave.
struct Told {
  uint64_t sum = 0;
  int lines = 0;
  std::set<std::string> reasons;
  int malformed = 0;
};

Told toldEarly(const std::string& log) {
  constexpr std::string_view head = "ended ", middle = " sessions early to make room for new clients: ";
  Told t;
  for (const auto& m : messages(log)) {
    if (!m.starts_with(head) && m.find(middle) == std::string::npos) continue;
    uint64_t n = 0;
    const char* begin = m.data() + head.size();
    const auto [end, error] = std::from_chars(begin, m.data() + m.size(), n);
    const std::string_view rest(end, static_cast<std::size_t>(m.data() + m.size() - end));
    if (!m.starts_with(head) || error != std::errc{} || end == begin || !rest.starts_with(middle)) {
      ++t.malformed;
      continue;
    }
    t.sum += n;
    ++t.lines;
    t.reasons.emplace(rest.substr(middle.size()));
  }
  return t;
}

int dialFailures(const std::string& log) {
  const auto m = messages(log);
  return static_cast<int>(
      std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("dial udp "); }));
}

// Datagrams from forged sources, 127.1.0.0 and up at ports outside the
// range, sent through a raw socket: each a new client, to the relay's port
// on 127.0.0.1.
class Forger {
 public:
  using Source = std::pair<uint32_t, uint16_t>;  // an address and a port, in host order

  explicit Forger(uint16_t relayPort) : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {
    const int on = 1;
    if (fd_ >= 0) (void)::setsockopt(fd_, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
    packet_.ip.version = 4;
    packet_.ip.ihl = 5;
    packet_.ip.ttl = 64;
    packet_.ip.protocol = IPPROTO_UDP;
    packet_.ip.tot_len = htons(sizeof packet_);  // the system fills it in and the checksum too
    packet_.ip.daddr = htonl(INADDR_LOOPBACK);
    packet_.udp.dest = htons(relayPort);
    packet_.udp.len = htons(sizeof packet_.udp + payload.size());
    packet_.udp.check = 0;  // none, as IPv4 allows
    std::memcpy(packet_.data, payload.data(), payload.size());
  }
  Forger(const Forger&) = delete;
  ~Forger() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // A source no test client has.
  Source source() {
    uint32_t h = host_(pick_);
    if ((h & 0xff) == 0 || (h & 0xff) == 0xff) h ^= 1;  // no network or broadcast-looking ends
    int p = port_(pick_);
    if (p >= rangeLow) p += rangeSize;
    return {(127u << 24) | h, static_cast<uint16_t>(p)};
  }
  bool send(Source from) {
    packet_.ip.saddr = htonl(from.first);
    packet_.udp.source = htons(from.second);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, &packet_, sizeof packet_, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof packet_);
  }

 private:
  static constexpr std::string_view payload = "forged";
  int fd_;
  struct {
    iphdr ip;
    udphdr udp;
    char data[payload.size()];
  } __attribute__((packed)) packet_{};
  std::mt19937 pick_{std::random_device{}()};
  std::uniform_int_distribution<uint32_t> host_{1u << 16, (1u << 24) - 1};  // 127.1.0.0 to 127.255.255.255
  std::uniform_int_distribution<int> port_{1024, 65535 - rangeSize};
};

// `count` forged sources, a datagram each, as fast as the raw socket takes
// them. How many it took, or -1 without a raw socket.
int forgedFlood(uint16_t relayPort, int count) {
  Forger forger(relayPort);
  if (!forger.ok()) return -1;
  int sent = 0;
  for (int i = 0; i < count; ++i) sent += forger.send(forger.source()) ? 1 : 0;
  return sent;
}

// A flood that a forger who knows how room is made would send: `sources`
// new sources, `perSecond` of them a second, each sending `each` datagrams
// `gap` apart (back to back at 0).
struct Flood {
  int sources;
  int perSecond;
  int each;
  std::chrono::milliseconds gap;
};

// Sends it on its schedule; how many datagrams went, or -1 without a raw
// socket.
int forgedFlood(uint16_t relayPort, const Flood& f) {
  Forger forger(relayPort);
  if (!forger.ok()) return -1;
  std::vector<Forger::Source> sources;
  for (int i = 0; i < f.sources; ++i) sources.push_back(forger.source());
  // The next source due for each of its datagrams.
  std::vector<int> next(static_cast<std::size_t>(f.each), 0);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(f.sources / f.perSecond + 2) + f.gap * f.each;
  int sent = 0;
  while (next.back() < f.sources && Clock::now() < end) {
    const auto now = Clock::now();
    for (int k = 0; k < f.each; ++k) {
      int& i = next[static_cast<std::size_t>(k)];
      for (; i < f.sources && start + f.gap * k + std::chrono::microseconds(1'000'000LL * i / f.perSecond) <= now; ++i)
        sent += forger.send(sources[static_cast<std::size_t>(i)]) ? 1 : 0;
    }
    std::this_thread::sleep_for(1ms);
  }
  return sent;
}

// An established client: one address and port throughout, a datagram
// marked `marker` every `period`, each answer awaited for up to a second
// where the target answers it.
class Regular {
 public:
  Regular(uint16_t relayPort, const std::string& ip, uint16_t port, std::string marker,
          std::chrono::milliseconds period, bool answered)
      : thread_([=, this](std::stop_token stop) { run(stop, relayPort, ip, port, marker, period, answered); }) {}
  int trips() const { return trips_; }
  int kept() const { return kept_; }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const std::stop_token& stop, uint16_t relayPort, const std::string& ip, uint16_t port,
           const std::string& marker, std::chrono::milliseconds period, bool answered) {
    Udp c(AF_INET, ip, port);
    auto tick = Clock::now();
    for (int seq = 0; !stop.stop_requested() && seq < 10000; ++seq) {
      const std::string m = marker + " " + std::to_string(seq);
      c.sendTo(m, "127.0.0.1", relayPort);
      ++trips_;
      // A late answer to an earlier trip is no answer to this one.
      for (const auto deadline = Clock::now() + replyWait; answered && Clock::now() < deadline;) {
        auto r = c.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() + 999us));
        if (!r) break;
        if (r->data == m) {
          ++kept_;
          break;
        }
      }
      tick = std::max(tick + period, Clock::now());
      while (!stop.stop_requested() && Clock::now() < tick) std::this_thread::sleep_for(10ms);
    }
  }

  std::atomic<int> trips_{0}, kept_{0};
  std::jthread thread_;  // last: stopped before the counts go
};

// Waits, no new client meanwhile, until the log's lines account for every
// session ended early: their counts' sum equal to the figure read after
// them. The figures last read, and what the log told.
std::pair<std::optional<udpproxy::Stats>, Told> waitForTelling(RelayChild& relay) {
  std::optional<udpproxy::Stats> s;
  Told told;
  const auto deadline = Clock::now() + 12s;
  do {
    told = toldEarly(relay.child.err());
    s = relay.stats();
    if (s && told.sum == s->endedEarly) break;
    std::this_thread::sleep_for(250ms);
  } while (Clock::now() < deadline);
  return {s, told};
}

TEST_F(Room, StubResolverClientsPastThePortRangeAreAnswered) {
  Target target(true);
  RelayChild relay(tarnwick, target.address(), {.openFiles = 8192, .cpus = 2});
  ASSERT_TRUE(relay.started());
  constexpr int clients = 4800;  // 12 s: nearly five times the range
  const auto answered = stubClients(relay.port(), clients, 20000);
  const int all = answeredIn(answered, 0, clients);
  const int late = answeredIn(answered, clients / 2, clients);  // sent once the range was long full

  const auto [s, told] = waitForTelling(relay);
  ASSERT_TRUE(s);
  std::printf(
      "stub clients: %d of %d answered, %d of %d in the last half; ended_early=%llu in %d lines, "
      "sessions=%llu created=%llu dial_failed=%llu\n",
      all, clients, late, clients / 2, static_cast<unsigned long long>(s->endedEarly), told.lines,
      static_cast<unsigned long long>(s->sessions), static_cast<unsigned long long>(s->created),
      static_cast<unsigned long long>(s->dialFailed));
  EXPECT_GE(late, clients / 2 * 99 / 100);
  EXPECT_GE(all, clients * 99 / 100);
  // Each served client has a session; no more than the range are left, so
  // the rest ended early, and nothing went idle long enough to be pruned.
  EXPECT_LE(s->sessions, static_cast<uint64_t>(rangeSize));
  EXPECT_EQ(s->pruned, 0u);
  EXPECT_EQ(s->created, s->sessions + s->endedEarly);
  EXPECT_GE(s->endedEarly, static_cast<uint64_t>(all - rangeSize));
  // The log and the figure agree exactly, for the one reason there was.
  EXPECT_EQ(told.sum, s->endedEarly) << relay.child.err().substr(0, 4000);
  EXPECT_EQ(told.malformed, 0);
  EXPECT_EQ(told.reasons, std::set<std::string>{"no local port left"});
  // Every line told of a failed dial; a flood's later new clients of the
  // same round are counted without one.
  EXPECT_LE(dialFailures(relay.child.err()), static_cast<int>(s->dialFailed));

  // The first client's session, of one datagram and the longest idle, ended
  // early long ago: its next datagram opens a new one and is answered.
  Udp first(AF_INET, clientIp(0), clientPort(0, 20000));
  std::optional<Received> again;
  for (int i = 0; i < 5 && !again; ++i) {
    first.sendTo(query(0), "127.0.0.1", relay.port());
    again = first.receive(replyWait);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, query(0));
  const auto later = relay.stats();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->created, s->created + 1);
}

TEST_F(Room, ClientsOfASilentTargetPastThePortRangeReachIt) {
  Target target(false);
  RelayChild relay(tarnwick, target.address(), {.openFiles = 8192, .cpus = 2});
  ASSERT_TRUE(relay.started());
  constexpr int clients = 4800;
  (void)stubClients(relay.port(), clients, 20000);
  // Everything relayed has reached the target once the count stands still.
  std::size_t before = 0;
  for (int i = 0; i < 20; ++i) {
    const std::size_t now = target.seenAll();
    if (i > 0 && now == before) break;
    before = now;
    std::this_thread::sleep_for(100ms);
  }
  const auto all = target.seen(0, clients), late = target.seen(clients / 2, clients);
  const auto s = relay.stats();
  ASSERT_TRUE(s);
  std::printf("silent target: %zu of %d reached it, %zu of %d in the last half; ended_early=%llu dial_failed=%llu\n",
              all, clients, late, clients / 2, static_cast<unsigned long long>(s->endedEarly),
              static_cast<unsigned long long>(s->dialFailed));
  EXPECT_GE(late, static_cast<std::size_t>(clients / 2 * 99 / 100));
  EXPECT_GE(all, static_cast<std::size_t>(clients * 99 / 100));
  EXPECT_GT(s->endedEarly, 0u);
}

TEST_F(Room, AForgedFloodLeavesTheEstablishedClientItsSession) {
  Target target(true);
  RelayChild relay(tarnwick, target.address(), {.openFiles = 8192, .cpus = 4});
  ASSERT_TRUE(relay.started());
  const uint16_t port = relay.port();

  // One round trip at a time, every 20 ms, from one address throughout.
  std::atomic<int> trips{0}, kept{0};
  std::jthread established([&](std::stop_token stop) {
    Udp c(AF_INET, "127.0.0.2", 30000);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto tick = Clock::now();
    for (int seq = 0; !stop.stop_requested() && seq < 3000; ++seq) {
      const std::string m = "est " + std::to_string(seq);
      (void)::sendto(c.fd(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ++trips;
      // A late answer to an earlier trip is no answer to this one.
      for (const auto deadline = Clock::now() + replyWait; Clock::now() < deadline;) {
        auto r = c.receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() + 999us));
        if (!r) break;
        if (r->data == m) {
          ++kept;
          break;
        }
      }
      tick = std::max(tick + 20ms, Clock::now());
      std::this_thread::sleep_until(tick);
    }
  });
  // Established: both ways, for longer than a flood's source could be
  // proven in.
  for (int i = 0; i < 300 && kept < 125; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(kept.load(), 125) << relay.child.err().substr(0, 4000);

  constexpr int forged = 20 * rangeSize;
  const int flooded = forgedFlood(port, forged);
  ASSERT_GT(flooded, 0) << "the raw socket sent nothing";
  std::this_thread::sleep_for(3s);  // the established client goes on talking meanwhile
  const auto afterFlood = relay.stats();
  ASSERT_TRUE(afterFlood);

  constexpr int newcomers = 100;
  const auto answered = stubClients(port, newcomers, 21000);
  established.request_stop();
  established.join();
  const int served = answeredIn(answered, 0, newcomers);
  const auto ports = target.markedPorts();
  // Four loops ended sessions at once: the log still accounts for each.
  const auto [s, told] = waitForTelling(relay);
  ASSERT_TRUE(s);
  std::printf(
      "forged flood: %d of %d sent; established client kept %d of %d round trips through %zu port(s) at the "
      "target; %d of %d new clients answered after; created=%llu ended_early=%llu in %d lines "
      "dial_failed=%llu (%d lines) log_dropped=%llu\n",
      flooded, forged, kept.load(), trips.load(), ports.size(), served, newcomers,
      static_cast<unsigned long long>(s->created), static_cast<unsigned long long>(s->endedEarly), told.lines,
      static_cast<unsigned long long>(s->dialFailed), dialFailures(relay.child.err()),
      static_cast<unsigned long long>(s->logDropped));
  // The flood made the relay end sessions, or this tested nothing.
  EXPECT_GT(afterFlood->endedEarly, 0u);
  EXPECT_GE(kept.load() * 100, trips.load() * 99);
  EXPECT_EQ(ports.size(), 1u) << "the established client's session was ended";
  EXPECT_GE(served, newcomers * 99 / 100);
  EXPECT_EQ(told.sum, s->endedEarly);
  EXPECT_EQ(told.malformed, 0);
  EXPECT_EQ(told.reasons, std::set<std::string>{"no local port left"});
}

// A flood of forged sources, several datagrams each, beside established
// clients that talk at different rates (one never answered, as a syslog
// sender is not), and across a restart in its middle: each established
// client keeps its one port and every answer, and new clients are served
// during the flood and after it.
struct FloodCase {
  const char* name;
  Flood flood;
  bool restart = false;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class RoomFlood : public Room, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RoomFlood, EstablishedClientsKeepTheirPortsAndNewClientsAreServed) {
  const auto& c = GetParam();
  Target target(true);
  Supervisor supervisor;  // its socket in the namespace, where the relay finds it
  const uint16_t port = freePort(AF_INET);
  const std::map<std::string, std::string> env{{"TARNWICK_PORT", "127.0.0.1:" + std::to_string(port)},
                                               {"TARNWICK_TARGET", target.address()}};
  auto relay = supervisor.start(tarnwick, env, 2);
  ASSERT_TRUE(supervisor.waitReady()) << relay->err();

  Regular fast(port, "127.0.0.2", 30000, "est-fast", 200ms, true);
  Regular slow(port, "127.0.0.3", 30000, "est-slow", 2s, true);
  Regular sender(port, "127.0.0.4", 30000, "log-sender", 500ms, false);
  std::this_thread::sleep_for(4500ms);  // established: the slow one has spoken twice, 2 s apart

  int flooded = 0;
  std::jthread flood([&] { flooded = forgedFlood(port, c.flood); });
  std::this_thread::sleep_for(500ms);
  std::vector<char> during;
  std::jthread stubs([&] { during = stubClients(port, 800, 20000); });
  std::string before;
  if (c.restart) {
    std::this_thread::sleep_for(1s);
    relay->kill(SIGTERM);
    EXPECT_EQ(relay->wait(), 128 + SIGTERM) << relay->err();
    before = relay->err();
    EXPECT_NE(before.find("handed over "), std::string::npos) << before.substr(0, 4000);
    relay = supervisor.start(tarnwick, env, 2);
    ASSERT_TRUE(supervisor.waitReady()) << relay->err();
    EXPECT_TRUE(relay->waitForLog("took back ")) << relay->err();
  }
  flood.join();
  stubs.join();
  const auto after = stubClients(port, 100, 21000);
  fast.stop();
  slow.stop();
  sender.stop();

  const auto s = statsOf(*relay);
  ASSERT_TRUE(s);
  const uint64_t ended = toldEndedEarly(messages(before)) + s->endedEarly;
  const int servedDuring = answeredIn(during, 0, during.size()), servedAfter = answeredIn(after, 0, after.size());
  std::printf(
      "%s: %d forged datagrams; established kept %d of %d, %d of %d answers, %d sent, through %zu, %zu, %zu "
      "port(s); new clients answered %d of %zu during, %d of %zu after; ended_early=%llu, dial_failed=%llu\n",
      c.name, flooded, fast.kept(), fast.trips(), slow.kept(), slow.trips(), sender.trips(),
      target.marked("est-fast").size(), target.marked("est-slow").size(), target.marked("log-sender").size(),
      servedDuring, during.size(), servedAfter, after.size(), static_cast<unsigned long long>(ended),
      static_cast<unsigned long long>(s->dialFailed));
  ASSERT_GT(flooded, 0) << "the raw socket sent nothing";
  EXPECT_GT(ended, 0u) << "the flood made no shortage: this tested nothing";
  EXPECT_EQ(fast.kept(), fast.trips());
  EXPECT_EQ(slow.kept(), slow.trips());
  EXPECT_EQ(target.marked("est-fast").size(), 1u) << "the fast client's session was ended";
  EXPECT_EQ(target.marked("est-slow").size(), 1u) << "the slow client's session was ended";
  EXPECT_EQ(target.marked("log-sender").size(), 1u) << "the unanswered sender's session was ended";
  // A restart's 40 ms or so of new sources come to the next process at once,
  // and a few of them in a round whose thread holds none of the sessions
  // ended for them find no port yet. A sanitized relay takes several times
  // as long over each datagram and over a restart's take-back, and falls
  // behind the flood for a while: there the share served while it lasts is
  // told, the release build holds the line, and every client after it must
  // be served all the same.
  EXPECT_GE(servedDuring * 100, static_cast<int>(during.size()) * (sanitized ? 50 : c.restart ? 97 : 99));
  EXPECT_GE(servedAfter * 100, static_cast<int>(after.size()) * 99);
}

INSTANTIATE_TEST_SUITE_P(Floods, RoomFlood,
                         ::testing::Values(FloodCase{"OneEach", {8000, 2000, 1, 0ms}},
                                           FloodCase{"ThreeBackToBack", {8000, 2000, 3, 0ms}},
                                           FloodCase{"ThreeSpreadOverASecond", {8000, 2000, 3, 500ms}},
                                           FloodCase{"ThreeBackToBackAcrossARestart", {8000, 2000, 3, 0ms}, true},
                                           FloodCase{"ThreeSpreadAcrossARestart", {8000, 2000, 3, 500ms}, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Room, BelowThePortRangeNothingEndsEarly) {
  Target target(true);
  RelayChild relay(tarnwick, target.address(), {.openFiles = 8192, .cpus = 2});
  ASSERT_TRUE(relay.started());
  const auto start = Clock::now();
  constexpr int clients = rangeSize / 2;
  const auto answered = stubClients(relay.port(), clients, 20000);
  const int all = answeredIn(answered, 0, clients);
  // A line would come 5 s after the first session ended early: wait past it.
  std::this_thread::sleep_until(start + clientGap * clients + 6s);
  const auto s = relay.stats();
  ASSERT_TRUE(s);
  const Told told = toldEarly(relay.child.err());
  std::printf("below the range: %d of %d answered; sessions=%llu ended_early=%llu, %d lines told of it\n", all, clients,
              static_cast<unsigned long long>(s->sessions), static_cast<unsigned long long>(s->endedEarly), told.lines);
  EXPECT_GE(all, clients * 99 / 100);
  EXPECT_EQ(s->endedEarly, 0u);
  EXPECT_EQ(told.lines + told.malformed, 0);
  EXPECT_EQ(s->sessions, s->created);
}

// The local ports of this namespace's UDP sockets, of both families, one
// entry a socket.
std::vector<uint16_t> udpPorts() {
  std::vector<uint16_t> ports;
  for (const char* path : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    for (int i = 0; i < 100000 && std::getline(table, line); ++i) {
      // "  N: ADDRESS:PORT ...", the port in hexadecimal.
      const auto colon = line.find(':', line.find(':') + 1);
      if (colon == std::string::npos) continue;
      unsigned port = 0;
      if (std::from_chars(line.data() + colon + 1, line.data() + line.size(), port, 16).ec == std::errc{})
        ports.push_back(static_cast<uint16_t>(port));
    }
  }
  return ports;
}

// The ports from `low` to `high` that some socket holds.
int portsHeld(int low, int high) {
  std::set<uint16_t> held;
  for (const uint16_t p : udpPorts())
    if (p >= low && p <= high) held.insert(p);
  return static_cast<int>(held.size());
}

// Established clients, `count` of them on one thread: client i at
// clientIp(i) and port `firstPort` + i / clientHosts throughout, a datagram
// marked "est<i>" every `period`, each answer awaited for up to a second
// (the next one goes no sooner). Once stopped, the answers still awaited are
// waited for, up to a second.
class Regulars {
 public:
  Regulars(uint16_t relayPort, int count, uint16_t firstPort, std::chrono::milliseconds period) {
    for (int i = 0; i < count; ++i) {
      Client c;
      c.socket = std::make_unique<Udp>(AF_INET, clientIp(i), clientPort(i, firstPort));
      c.marker = "est" + std::to_string(i);
      clients_.push_back(std::move(c));
    }
    thread_ = std::jthread([=, this](std::stop_token stop) { run(stop, relayPort, period); });
  }
  int count() const { return static_cast<int>(clients_.size()); }
  int keptAll() const { return kept_; }
  int tripsAll() const { return trips_; }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped.
  int trips(int i) const { return clients_[static_cast<std::size_t>(i)].trips; }
  int kept(int i) const { return clients_[static_cast<std::size_t>(i)].kept; }
  const std::string& marker(int i) const { return clients_[static_cast<std::size_t>(i)].marker; }

 private:
  struct Client {
    std::unique_ptr<Udp> socket;
    std::string marker;
    int seq = 0, trips = 0, kept = 0;
    std::string awaited;
    bool waiting = false;
    Clock::time_point next{}, deadline{};
  };

  void run(const std::stop_token& stop, uint16_t relayPort, std::chrono::milliseconds period) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relayPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> fds;
    const auto start = Clock::now();
    // Spread over the period, not all at once.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].next = start + period * static_cast<int>(i) / static_cast<int>(clients_.size());
      fds.push_back({clients_[i].socket->fd(), POLLIN, 0});
    }
    const auto hardEnd = start + 60s;
    std::optional<Clock::time_point> drainUntil;
    std::string buf(2048, '\0');
    for (int round = 0; round < 2'000'000; ++round) {
      const auto now = Clock::now();
      if (now >= hardEnd) break;
      if (!drainUntil && stop.stop_requested()) drainUntil = now + replyWait;
      auto wake = now + 10ms;
      bool waiting = false;
      for (auto& c : clients_) {
        if (c.waiting && now >= c.deadline) c.waiting = false;  // lost
        if (!drainUntil && !c.waiting && now >= c.next) {
          c.awaited = c.marker + " " + std::to_string(c.seq++);
          (void)::sendto(c.socket->fd(), c.awaited.data(), c.awaited.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
          ++c.trips;
          ++trips_;
          c.waiting = true;
          c.deadline = now + replyWait;
          c.next = std::max(c.next + period, now);
        }
        if (c.waiting) {
          waiting = true;
          wake = std::min(wake, c.deadline);
        } else if (!drainUntil) {
          wake = std::min(wake, c.next);
        }
      }
      if (drainUntil && (!waiting || now >= *drainUntil)) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now + 999us);
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left.count(), 0, 10))) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& c = clients_[i];
        for (int k = 0; k < 64; ++k) {
          const ssize_t n = ::recv(c.socket->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0) break;
          // A late answer to an earlier trip is no answer to this one.
          if (c.waiting && std::string_view(buf.data(), static_cast<std::size_t>(n)) == c.awaited) {
            c.waiting = false;
            ++c.kept;
            ++kept_;
          }
        }
      }
    }
  }

  std::vector<Client> clients_;
  std::atomic<int> trips_{0}, kept_{0};
  std::jthread thread_;  // last: stopped before the clients go
};

// Every port of a narrowed range held by an established, active client:
// each newcomer is refused (its dial failed, told a few times a second at
// most), and no session ends for it, before the clients stop or after.
TEST_F(Room, WhileEveryEstablishedSessionIsActiveNewcomersAreRefusedAndNoneEnds) {
  // Inside the fixture's range, so that every port a test client binds
  // lies outside it still.
  constexpr int low = 40000, high = 40199, size = high - low + 1;
  ASSERT_TRUE(narrowRange(low, high));
  Target target(true);
  RelayChild relay(tarnwick, target.address(), {.openFiles = 8192, .cpus = 2});
  ASSERT_TRUE(relay.started());
  const uint16_t port = relay.port();
  // Its socket opens after the line: waited for, so that no first trip is
  // lost to a port nobody listens on.
  for (int i = 0; i < 100 && std::ranges::count(udpPorts(), port) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(std::ranges::count(udpPorts(), port), 0) << relay.child.err().substr(0, 4000);
  // The relay's and the target's ports lie below the range (freePort):
  // what nothing holds now is left for upstream sockets.
  const int n = size - portsHeld(low, high);
  ASSERT_GT(n, size / 2);

  Regulars established(port, n, 30000, 50ms);
  // Established: both ways, over more than 2 s.
  std::this_thread::sleep_for(3500ms);
  const auto before = relay.stats();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->created, static_cast<uint64_t>(n)) << relay.child.err().substr(0, 4000);
  ASSERT_EQ(before->sessions, static_cast<uint64_t>(n));
  ASSERT_EQ(before->dialFailed, 0u);
  ASSERT_EQ(portsHeld(low, high), size) << "a port of the range is left: newcomers would be served";
  ASSERT_GE(established.keptAll() * 100, established.tripsAll() * 99);

  // Newcomers: 20 forged sources every 10 ms for 2 s, one datagram each,
  // and real clients amid them.
  Forger forger(port);
  ASSERT_TRUE(forger.ok()) << "no raw socket";
  constexpr int realNewcomers = 50;
  const auto newcomersFrom = Clock::now();
  std::vector<char> during;
  std::jthread real([&] {
    std::this_thread::sleep_for(1s);
    during = stubClients(port, realNewcomers, 20000);
  });
  int forged = 0;
  for (int tick = 0; tick < 200; ++tick) {
    std::this_thread::sleep_until(newcomersFrom + 10ms * tick);
    for (int k = 0; k < 20; ++k) forged += forger.send(forger.source()) ? 1 : 0;
  }
  real.join();

  // The established clients stop: active still, for up to a minute, so
  // newcomers are refused all the same.
  established.stop();
  constexpr int laterNewcomers = 10;
  const auto later = stubClients(port, laterNewcomers, 21000);
  const auto s = relay.stats();
  ASSERT_TRUE(s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - newcomersFrom).count();
  const std::string log = relay.child.err();

  int losing = 0, moved = 0, silent = 0;
  std::string firstWrong;
  for (int i = 0; i < n; ++i) {
    const auto ports = target.marked(established.marker(i));
    const bool lost = established.kept(i) != established.trips(i), wasMoved = ports.size() != 1;
    losing += lost ? 1 : 0;
    moved += wasMoved ? 1 : 0;
    silent += established.trips(i) == 0 ? 1 : 0;
    if ((lost || wasMoved) && firstWrong.empty())
      firstWrong = established.marker(i) + ": kept " + std::to_string(established.kept(i)) + " of " +
                   std::to_string(established.trips(i)) + " through " + std::to_string(ports.size()) + " port(s)";
  }
  const std::string refusal = "dial udp " + target.address() + ": Resource temporarily unavailable";
  int dialLines = 0, otherDialLines = 0;
  for (const auto& m : messages(log)) {
    if (!m.starts_with("dial udp ")) continue;
    ++dialLines;
    otherDialLines += m == refusal ? 0 : 1;
  }
  // At most 10 lines a second on each of the two loops.
  const int mostLines = 10 * 2 * (static_cast<int>(std::ceil(elapsed)) + 1);
  const Told told = toldEarly(log);
  const int servedDuring = answeredIn(during, 0, during.size()), servedLater = answeredIn(later, 0, later.size());
  const int newcomers = forged + realNewcomers + laterNewcomers;
  std::printf(
      "every port established: %d clients kept %d of %d answers (%d losing one, %d through another port); "
      "%d forged + %d + %d real newcomers, %d and %d of the real answered; created=%llu sessions=%llu "
      "ended_early=%llu (%d lines) dial_failed=%llu in_dropped=%llu; %d dial lines in %.1f s (at most %d) "
      "log_dropped=%llu\n",
      n, established.keptAll(), established.tripsAll(), losing, moved, forged, realNewcomers, laterNewcomers,
      servedDuring, servedLater, static_cast<unsigned long long>(s->created),
      static_cast<unsigned long long>(s->sessions), static_cast<unsigned long long>(s->endedEarly), told.lines,
      static_cast<unsigned long long>(s->dialFailed), static_cast<unsigned long long>(s->inDropped), dialLines, elapsed,
      mostLines, static_cast<unsigned long long>(s->logDropped));

  ASSERT_GT(forged, 0) << "the raw socket sent nothing";
  // Every established client kept every answer, through its one port.
  EXPECT_EQ(silent, 0);
  EXPECT_EQ(losing, 0) << firstWrong;
  EXPECT_EQ(moved, 0) << firstWrong;
  // Nobody's session ended, none was made for a newcomer, and the log told
  // of no early end.
  EXPECT_EQ(s->endedEarly, 0u);
  EXPECT_EQ(s->pruned, 0u);
  EXPECT_EQ(s->created, static_cast<uint64_t>(n));
  EXPECT_EQ(s->sessions, static_cast<uint64_t>(n));
  EXPECT_EQ(told.lines + told.malformed, 0) << log.substr(0, 4000);
  // The newcomers were refused, not served: each datagram a failed dial.
  EXPECT_EQ(servedDuring, 0);
  EXPECT_EQ(servedLater, 0);
  EXPECT_GE(s->dialFailed * 10, static_cast<uint64_t>(newcomers) * 9);
  EXPECT_LE(s->dialFailed, static_cast<uint64_t>(newcomers));
  EXPECT_GE(s->inDropped, s->dialFailed);
  // Told, but a few times a second at most, and as a want of a port.
  EXPECT_GT(dialLines, 0);
  EXPECT_LE(dialLines, mostLines);
  EXPECT_EQ(otherDialLines, 0) << log.substr(0, 4000);
}

}  // namespace
