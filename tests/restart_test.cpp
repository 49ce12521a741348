// SPDX-License-Identifier: Apache-2.0
// The built program restarted as systemd restarts it, with a stand-in for
// the service manager's descriptor store: sessions and listening sockets
// survive SIGTERM, the listening sockets a crash, and what no longer fits
// the settings, or was never the relay's, is closed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handoff.h"
#include "supervisor.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string binary = TARNWICK_BINARY;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow the test's own target and clients down: the load is
// lighter there, so that the test's sockets, not the relay, keep up. Even
// so, on a busy machine a sanitized relay can fall behind what the sockets
// hold: there what was lost is told, and the release build holds the line.
constexpr auto roundEvery = 20ms;
constexpr bool sanitized = true;
#else
constexpr auto roundEvery = 5ms;
constexpr bool sanitized = false;
#endif

// None of what the kernel queued for the relay was lost.
void expectNoneLost(std::size_t lost, std::size_t sent) {
  if (sanitized) {
    if (lost != 0) std::printf("lost %zu of %zu (a sanitized build, on a busy machine)\n", lost, sent);
    return;
  }
  EXPECT_EQ(lost, 0u) << "of " << sent;
}

// Receive buffers of the test's own sockets, large enough for what a
// restart queues.
void bigBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
// Threads of each relay: a few loops, so that the listening sockets are a
// group whose clients stay on theirs.
constexpr int relayCpus = 2;

// An echo target that notes, for every client, the ports the relay sent its
// datagrams from. A datagram is "CLIENT SEQUENCE".
class RecordingTarget {
 public:
  explicit RecordingTarget(int family) : socket_(family) {
    bigBuffer(socket_.fd(), 8 << 20);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // Everything queued, before waiting again.
        // Each noted before its reply, which the test may be waiting for.
        for (auto r = socket_.receive(50ms); r; r = socket_.receive(0ms)) {
          {
            const std::lock_guard lock(mutex_);
            ++count_;
            ports_[r->data.substr(0, r->data.find(' '))].insert(r->port());
          }
          socket_.sendTo(r->data, r->from);
        }
      }
    });
  }
  ~RecordingTarget() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return socket_.port(); }
  std::string address() const { return socket_.address(); }
  std::map<std::string, std::set<uint16_t>> ports() const {
    const std::lock_guard lock(mutex_);
    return ports_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  Udp socket_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::set<uint16_t>> ports_;
  std::size_t count_ = 0;
  std::thread thread_;
};

// Steady load from many clients, each sending one datagram every few
// milliseconds and reading its replies, on a thread of its own.
class Load {
 public:
  Load(int family, uint16_t port, int clients) : family_(family), port_(port) {
    for (int i = 0; i < clients; ++i) {
      clients_.emplace_back(family);
      bigBuffer(clients_.back().fd(), 1 << 20);
    }
    sent_.resize(clients);
    answered_.resize(clients);
  }
  ~Load() { stop(); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    sending_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // From now on, what is sent must all be answered.
  void mark() { markAt_ = sequence_.load(); }
  // Reads replies until every datagram sent since the mark is answered, or
  // the deadline passes; returns how many of them were not.
  std::size_t lostSinceMark(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (unansweredSinceMark() != 0 && std::chrono::steady_clock::now() < deadline) readReplies(10);
    return unansweredSinceMark();
  }
  // Whether every client has had a reply since `from` (a count of rounds).
  bool allAnsweredAfter(int from) {
    const std::lock_guard lock(mutex_);
    for (const auto& a : answered_)
      if (a.empty() || *a.rbegin() < from) return false;
    return true;
  }
  int rounds() const { return sequence_.load(); }
  std::size_t sent() const { return static_cast<std::size_t>(sequence_.load()) * clients_.size(); }

 private:
  void run() {
    while (sending_) {
      const int seq = sequence_.load();
      {
        const std::lock_guard lock(mutex_);
        for (std::size_t c = 0; c < clients_.size(); ++c) {
          clients_[c].sendTo(std::to_string(c) + " " + std::to_string(seq), loopback(family_), port_);
          sent_[c].insert(seq);
        }
      }
      ++sequence_;
      // Replies until the next round is due, however soon they come.
      const auto due = std::chrono::steady_clock::now() + roundEvery;
      while (std::chrono::steady_clock::now() < due) readReplies(1);
    }
  }
  void readReplies(int ms) {
    std::vector<pollfd> p;
    for (const auto& c : clients_) p.push_back({c.fd(), POLLIN, 0});
    if (::poll(p.data(), p.size(), ms) <= 0) return;
    const std::lock_guard lock(mutex_);
    for (std::size_t c = 0; c < clients_.size(); ++c) {
      if (p[c].revents == 0) continue;
      for (int i = 0; i < 64; ++i) {
        auto r = clients_[c].receive(0ms);
        if (!r) break;
        // Only the relay's replies: a test beside this one may send to a
        // port that one of these clients now holds.
        const auto space = r->data.find(' ');
        int seq = 0;
        if (r->port() != port_ || space == std::string::npos ||
            std::from_chars(r->data.data() + space + 1, r->data.data() + r->data.size(), seq).ec != std::errc{})
          continue;
        answered_[c].insert(seq);
      }
    }
  }
  std::size_t unansweredSinceMark() {
    const std::lock_guard lock(mutex_);
    std::size_t missing = 0;
    for (std::size_t c = 0; c < clients_.size(); ++c)
      for (auto it = sent_[c].lower_bound(markAt_); it != sent_[c].end(); ++it)
        if (answered_[c].count(*it) == 0) ++missing;
    return missing;
  }

  int family_;
  uint16_t port_;
  std::vector<Udp> clients_;
  std::mutex mutex_;
  std::vector<std::set<int>> sent_, answered_;
  std::atomic<int> sequence_{0};
  std::atomic<bool> sending_{true};
  int markAt_ = 0;
  std::thread thread_;
};

bool waitFor(auto done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The listening sockets' names: "l" and an index.
std::size_t countListeners(const std::vector<std::string>& names) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.size() > 1 && n[0] == 'l'; }));
}

// The one socket the sessions wait in, at most.
std::size_t countSessionSockets(const std::vector<std::string>& names) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "sessions"));
}

std::map<std::string, std::string> settings(int family, uint16_t port, const std::string& target) {
  return {{"TARNWICK_PORT", hostPort(family, port)}, {"TARNWICK_TARGET", target}};
}

// A relay in front of a recording target, started by the supervisor.
class Restart : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    first = supervisor.start(binary, env, relayCpus);
    ASSERT_TRUE(supervisor.waitReady()) << first->err();
  }
  const int family = GetParam();
  RecordingTarget target{family};
  Supervisor supervisor;
  const uint16_t port = freePort(family);
  const std::map<std::string, std::string> env = settings(family, port, target.address());
  std::unique_ptr<Child> first;
};

TEST_P(Restart, SigtermKeepsEverySessionItsPortAndWhatWasQueued) {
  const std::size_t listeners = supervisor.names().size();
  EXPECT_EQ(countListeners(supervisor.names()), listeners);
  EXPECT_GE(listeners, 1u);

  Load load(family, port, 50);
  load.mark();
  load.start();
  ASSERT_TRUE(waitFor([&] { return load.allAnsweredAfter(0) && load.rounds() >= 50; })) << first->err();
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 128 + SIGTERM) << first->err();
  EXPECT_NE(first->err().find("handed over 50 sessions\n"), std::string::npos) << first->err();
  EXPECT_EQ(countSessionSockets(supervisor.names()), 1u);

  // The load goes on while no process serves: the kernel queues it. Twice:
  // a process that took sessions back hands them over in its turn.
  std::unique_ptr<Child> next;
  for (int restart = 0; restart < 2; ++restart) {
    next = supervisor.start(binary, env, relayCpus);
    ASSERT_TRUE(supervisor.waitReady()) << next->err();
    EXPECT_TRUE(next->waitForLog("took back 50 sessions, closed 0 sockets")) << next->err();
    const int restarted = load.rounds();
    ASSERT_TRUE(waitFor([&] { return load.allAnsweredAfter(restarted) && load.rounds() >= restarted + 50; }))
        << next->err();
    if (restart == 1) break;
    next->kill(SIGTERM);
    EXPECT_EQ(next->wait(), 128 + SIGTERM) << next->err();
    EXPECT_NE(next->err().find("handed over 50 sessions\n"), std::string::npos) << next->err();
    EXPECT_EQ(countSessionSockets(supervisor.names()), 1u);
  }
  load.stop();
  expectNoneLost(load.lostSinceMark(3s), load.sent());
  RecordProperty("sent", static_cast<int>(load.sent()));
  // The store holds the listening sockets again, and no session.
  EXPECT_EQ(supervisor.names().size(), listeners);
  const auto ports = target.ports();
  EXPECT_EQ(ports.size(), 50u);
  for (const auto& [client, seen] : ports) EXPECT_EQ(seen.size(), 1u) << "client " << client;
}

TEST_P(Restart, SigkillKeepsTheListeningSockets) {
  Load load(family, port, 50);
  load.start();
  ASSERT_TRUE(waitFor([&] { return load.allAnsweredAfter(0) && load.rounds() >= 50; })) << first->err();
  first->kill(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  // What reached a session's socket went with the process; what reaches the
  // listening sockets from now on waits for the next.
  load.mark();
  auto second = supervisor.start(binary, env, relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << second->err();
  EXPECT_TRUE(second->waitForLog("took back 0 sessions, closed 0 sockets")) << second->err();
  const int restarted = load.rounds();
  ASSERT_TRUE(waitFor([&] { return load.allAnsweredAfter(restarted) && load.rounds() >= restarted + 50; }))
      << second->err();
  load.stop();
  expectNoneLost(load.lostSinceMark(3s), load.sent());
  RecordProperty("sent", static_cast<int>(load.sent()));
}

INSTANTIATE_TEST_SUITE_P(Families, Restart, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(RestartSettings, AnotherTargetClosesTheOldSessions) {
  RecordingTarget before(AF_INET), after(AF_INET);
  Supervisor supervisor;
  const uint16_t port = freePort(AF_INET);
  auto first = supervisor.start(binary, settings(AF_INET, port, before.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << first->err();
  std::vector<Udp> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(AF_INET);
    ASSERT_TRUE(roundTrip(clients.back(), port));
  }
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 128 + SIGTERM);
  auto second = supervisor.start(binary, settings(AF_INET, port, after.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << second->err();
  EXPECT_TRUE(second->waitForLog("took back 0 sessions, closed 5 sockets")) << second->err();
  const std::size_t seenBefore = before.count();
  for (const auto& c : clients) EXPECT_TRUE(roundTrip(c, port));
  EXPECT_EQ(before.count(), seenBefore);
  EXPECT_EQ(after.count(), clients.size());
  EXPECT_EQ(countSessionSockets(supervisor.names()), 0u);
}

TEST(RestartSettings, AnotherListeningAddressIsBoundAnew) {
  EchoTarget target(AF_INET);
  Supervisor supervisor;
  const uint16_t oldPort = freePort(AF_INET);
  auto first = supervisor.start(binary, settings(AF_INET, oldPort, target.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << first->err();
  const std::size_t listeners = supervisor.names().size();
  Udp client(AF_INET);
  ASSERT_TRUE(roundTrip(client, oldPort));
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 128 + SIGTERM);
  EXPECT_EQ(socketsOnPort(oldPort), static_cast<int>(listeners));  // in the store

  const uint16_t newPort = freePort(AF_INET);
  auto second = supervisor.start(binary, settings(AF_INET, newPort, target.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << second->err();
  EXPECT_TRUE(second->waitForLog("took back 1 sessions, closed " + std::to_string(listeners) + " sockets"))
      << second->err();
  EXPECT_TRUE(roundTrip(client, newPort));
  EXPECT_EQ(socketsOnPort(oldPort), 0);
  EXPECT_EQ(socketsOnPort(newPort), static_cast<int>(listeners));
  // Nothing listens on the old port any more.
  Udp probe(AF_INET);
  probe.connectTo("127.0.0.1", oldPort);
  probe.send("anyone?");
  EXPECT_EQ(probe.receiveError(2s), ECONNREFUSED);
}

TEST(RestartSettings, EveryAddressOnTheSamePortIsBoundOnceTheOldSocketsAreGone) {
  EchoTarget target(AF_INET);
  Supervisor supervisor;
  const uint16_t port = freePort(AF_INET);
  auto first = supervisor.start(binary, settings(AF_INET, port, target.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << first->err();
  first->kill(SIGTERM);
  EXPECT_EQ(first->wait(), 128 + SIGTERM);
  // The stored sockets on 127.0.0.1 would keep a bind of every address on
  // the port from working.
  auto every = settings(AF_INET, port, target.address());
  every["TARNWICK_PORT"] = every["TARNWICK_PORT"].substr(every["TARNWICK_PORT"].find(':'));
  auto second = supervisor.start(binary, every, relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << second->err();
  EXPECT_TRUE(second->waitForLog("took back 0 sessions, closed")) << second->err();
  Udp client(AF_INET);
  EXPECT_TRUE(roundTrip(client, port));
}

// A socket connected to `port` on loopback, as a session's upstream socket.
Udp connectedTo(uint16_t port) {
  Udp s(AF_INET);
  s.connectTo("127.0.0.1", port);
  return s;
}

// A session of `client`'s, quiet for `quietFor` seconds now.
udpproxy::SessionRecord recordFor(const Udp& client, int64_t quietFor) {
  udpproxy::SessionRecord r;
  r.client.in4.sin_family = AF_INET;
  r.client.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r.client.in4.sin_port = htons(client.port());
  r.clientLength = sizeof(sockaddr_in);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  r.lastActive = (now.tv_sec - quietFor) * 1'000'000'000LL + now.tv_nsec;
  return r;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

TEST(RestartSockets, IdleForeignAndStrangeOnesAreClosed) {
  RecordingTarget target(AF_INET), elsewhere(AF_INET);
  Supervisor supervisor;
  const uint16_t port = freePort(AF_INET);
  Udp fresh(AF_INET), stale(AF_INET);
  Udp freshSession = connectedTo(target.port()), staleSession = connectedTo(target.port());
  Udp movedSession = connectedTo(elsewhere.port());
  Udp unnamed(AF_INET);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  // A socket not of UDP, and sessions idle for less than the limit and
  // for more, one connected elsewhere.
  const udpproxy::SessionRecord records[] = {recordFor(fresh, 10), recordFor(fresh, 10), recordFor(stale, 301),
                                             recordFor(stale, 10)};
  const int sockets[] = {tcp, freshSession.fd(), staleSession.fd(), movedSession.fd()};
  auto sessions = udpproxy::sendSessions(records, sockets);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->sessions, 4u);
  supervisor.store(sessions->socket, "sessions");
  supervisor.store(unnamed.fd(), "stored");
  supervisor.store(pipeFds[0], "l0");
  const std::set<ino_t> closedOnes = {
      inodeOf(staleSession.fd()), inodeOf(movedSession.fd()), inodeOf(unnamed.fd()), inodeOf(pipeFds[0]), inodeOf(tcp),
      inodeOf(sessions->socket)};
  ::close(sessions->socket);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(tcp);

  auto relay = supervisor.start(binary, settings(AF_INET, port, target.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << relay->err();
  EXPECT_TRUE(relay->waitForLog("took back 1 sessions, closed 5 sockets")) << relay->err();
  // The session taken back is the client's, from the port it had; the idle
  // one's client comes from a new one.
  fresh.sendTo("fresh 0", "127.0.0.1", port);
  EXPECT_TRUE(fresh.receive());
  stale.sendTo("stale 0", "127.0.0.1", port);
  EXPECT_TRUE(stale.receive());
  const auto ports = target.ports();
  EXPECT_EQ(ports.at("fresh"), std::set<uint16_t>{freshSession.port()});
  ASSERT_EQ(ports.at("stale").size(), 1u);
  EXPECT_NE(*ports.at("stale").begin(), staleSession.port());
  EXPECT_EQ(elsewhere.count(), 0u);
  // Neither the relay nor the store holds any of the others.
  for (int fd = 3; fd < 64; ++fd) {
    const std::string link = "/proc/" + std::to_string(relay->pid()) + "/fd/" + std::to_string(fd);
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0) {
      EXPECT_EQ(closedOnes.count(st.st_ino), 0u) << "descriptor " << fd;
    }
  }
  EXPECT_EQ(countListeners(supervisor.names()), supervisor.names().size());
}

// The inodes of the unconnected UDP sockets on `port` that this process
// holds: the store's.
std::set<ino_t> storedOnPort(uint16_t port) {
  std::set<ino_t> found;
  for (const int fd : socketsBoundTo(port)) found.insert(inodeOf(fd));
  return found;
}

// The inodes of every descriptor of process `pid`.
std::set<ino_t> inodesOf(pid_t pid) {
  std::set<ino_t> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0) found.insert(st.st_ino);
  }
  ::closedir(d);
  return found;
}

bool disjoint(const std::set<ino_t>& a, const std::set<ino_t>& b) {
  return std::none_of(a.begin(), a.end(), [&b](ino_t i) { return b.count(i) != 0; });
}

// Each start listens on sockets it made itself, in its own cgroup, so that
// the address filters of its unit apply to them; what the stored ones held
// is relayed all the same, and they are closed, in the relay and the store.
// With one loop the stored socket was never shared, and is shared now.
TEST(RestartListening, EachStartBindsItsOwnSocketsAndRelaysWhatTheStoredOnesHeld) {
  for (const int cpus : {1, relayCpus}) {
    SCOPED_TRACE("cpus " + std::to_string(cpus));
    EchoTarget target(AF_INET);
    Supervisor supervisor;
    const uint16_t port = freePort(AF_INET);
    const auto env = settings(AF_INET, port, target.address());
    auto first = supervisor.start(binary, env, cpus);
    ASSERT_TRUE(supervisor.waitReady()) << first->err();
    first->kill(SIGTERM);
    EXPECT_EQ(first->wait(), 128 + SIGTERM);
    const std::set<ino_t> old = storedOnPort(port);
    ASSERT_EQ(old.size(), static_cast<std::size_t>(cpus));

    // Sent while no process serves: they wait in the stored sockets.
    std::vector<Udp> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back(AF_INET);
      clients.back().sendTo("queued " + std::to_string(i), "127.0.0.1", port);
    }
    auto second = supervisor.start(binary, env, cpus);
    ASSERT_TRUE(supervisor.waitReady()) << second->err();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto r = clients[i].receive();
      ASSERT_TRUE(r) << "client " << i << ": " << second->err();
      EXPECT_EQ(r->data, "queued " + std::to_string(i));
    }
    EXPECT_TRUE(waitFor([&] {
      const auto now = storedOnPort(port);
      return now.size() == old.size() && disjoint(now, old);
    })) << "the store holds the old listening sockets still";
    EXPECT_EQ(countListeners(supervisor.names()), supervisor.names().size());
    EXPECT_EQ(countListeners(supervisor.removed()), old.size());
    EXPECT_TRUE(waitFor([&] { return disjoint(inodesOf(second->pid()), old); }))
        << "the relay holds the old listening sockets still";
    const auto mine = storedOnPort(port);
    EXPECT_FALSE(disjoint(inodesOf(second->pid()), mine));
    Udp fresh(AF_INET);
    EXPECT_TRUE(roundTrip(fresh, port)) << second->err();
  }
}

// A socket that no socket of this process can join (its owner is another
// user) still serves, as before: the start does not fail for it.
TEST(RestartListening, StoredSocketsNoneCanJoinServeAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root makes a socket of another user";
  EchoTarget target(AF_INET);
  Supervisor supervisor;
  const uint16_t port = freePort(AF_INET);
  const int was = ::setfsuid(65534);
  std::optional<Udp> other;
  try {
    other.emplace(AF_INET, "127.0.0.1", port);
  } catch (...) {
    ::setfsuid(static_cast<uid_t>(was));
    throw;
  }
  ::setfsuid(static_cast<uid_t>(was));
  const int on = 1;
  ASSERT_EQ(::setsockopt(other->fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  Udp client(AF_INET);
  client.sendTo("queued", "127.0.0.1", port);
  supervisor.store(::dup(other->fd()), "l0");
  auto relay = supervisor.start(binary, settings(AF_INET, port, target.address()), relayCpus);
  ASSERT_TRUE(supervisor.waitReady()) << relay->err();
  EXPECT_TRUE(relay->waitForLog("Address already in use; serving the sockets handed in")) << relay->err();
  const auto r = client.receive();
  ASSERT_TRUE(r) << relay->err();
  EXPECT_EQ(r->data, "queued");
  EXPECT_TRUE(roundTrip(client, port));
  EXPECT_EQ(supervisor.names(), std::vector<std::string>{"l0"});
}

}  // namespace
