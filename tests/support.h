// SPDX-License-Identifier: Apache-2.0
// Loopback sockets and child processes for the tests. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stats.h"

namespace udpproxy {
// Figures print as the stats line tells them.
inline void PrintTo(const Stats& s, std::ostream* os) { *os << statsLine(s); }
}  // namespace udpproxy

namespace testing_support {

using namespace std::chrono_literals;

// The loopback address of a family: "127.0.0.1" or "::1".
std::string loopback(int family);
// "127.0.0.1:PORT" or "[::1]:PORT".
std::string hostPort(int family, uint16_t port);
// The socket address of an IP literal, IPv4 or IPv6, and a port.
sockaddr_storage sockaddrOf(const std::string& ip, uint16_t port);

struct Received {
  std::string data;
  sockaddr_storage from{};
  uint16_t port() const;
};

// A UDP socket bound to a loopback port chosen by the system.
class Udp {
 public:
  explicit Udp(int family, const std::string& ip = "", uint16_t port = 0);
  Udp(Udp&& o) noexcept : fd_(o.fd_), family_(o.family_) { o.fd_ = -1; }
  Udp(const Udp&) = delete;
  ~Udp();

  int fd() const { return fd_; }
  uint16_t port() const;
  std::string address() const { return hostPort(family_, port()); }

  void sendTo(const std::string& data, const std::string& ip, uint16_t port) const;
  void sendTo(const std::string& data, const sockaddr_storage& to) const;
  // Connects, so that the system reports refusals on this socket.
  void connectTo(const std::string& ip, uint16_t port) const;
  void send(const std::string& data) const;
  // One datagram, or nothing within `timeout`.
  std::optional<Received> receive(std::chrono::milliseconds timeout = 2s) const;
  // The errno of the next receive, or 0 when a datagram or nothing came.
  int receiveError(std::chrono::milliseconds timeout) const;

 private:
  int fd_;
  int family_;
};

// The address and port `socket` is bound to.
sockaddr_storage localOf(const Udp& socket);
// The PROXY protocol version 2 header the relay writes before a datagram
// from `client` to `to`, with TARNWICK_CLIENT_ADDRESS=proxy-v2.
std::string proxyHeaderOf(const sockaddr_storage& client, const sockaddr_storage& to);

// A target that sends every datagram back to where it came from, on a
// thread of its own, until destroyed.
class EchoTarget {
 public:
  explicit EchoTarget(int family, uint16_t port = 0);
  ~EchoTarget();
  uint16_t port() const { return socket_.port(); }
  std::string address() const { return socket_.address(); }

 private:
  Udp socket_;
  int stopPipe_[2];
  std::thread thread_;
};

// Descriptors for a child, passed as a service manager passes them: at 3
// and up, named in LISTEN_FDNAMES.
struct Passed {
  std::vector<int> fds;
  std::vector<std::string> names;
};

// A system call a child is refused, failing with `error`, as a container's
// seccomp profile refuses it: the host is left as it was.
struct RefusedCall {
  long call;
  int error;
};

// A child process whose standard error is collected.
class Child {
 public:
  // `openFiles` limits the child's descriptors (soft and hard), `cpus` the
  // cores it may run on; `passed` are descriptors it is given; `refused`
  // is a system call it may not make.
  Child(const std::string& path, const std::map<std::string, std::string>& env, std::vector<std::string> args = {},
        std::optional<rlim_t> openFiles = std::nullopt, std::optional<int> cpus = std::nullopt,
        const Passed* passed = nullptr, std::optional<RefusedCall> refused = std::nullopt);
  Child(const Child&) = delete;
  ~Child();

  // Waits for the child to end on its own; nullopt when it is still running
  // at the deadline (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  // Waits until standard error holds `text`, or the deadline passes.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s);
  const std::string& err();
  const std::string& out();
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  void drain(std::chrono::milliseconds timeout);
  pid_t pid_;
  int errFd_, outFd_;
  std::string err_, out_;
  bool reaped_ = false;
};

// Points standard error at a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  ~CapturedStderr();
  std::string text() const;
  // Waits until the captured text holds `s`, or the deadline passes.
  bool waitFor(const std::string& s, std::chrono::milliseconds timeout = 5s) const;

 private:
  std::FILE* file_;
  int saved_;
};

// A pipe shrunk to one page and filled up, that nobody reads until a test
// says so: a log reader that has stopped.
class StuckPipe {
 public:
  StuckPipe();
  StuckPipe(const StuckPipe&) = delete;
  ~StuckPipe();
  int writeEnd() const { return fds_[1]; }
  // Reads until what came after the filler holds `text`, or the deadline
  // passes; returns what came after the filler.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout);
  // A pipe whose reader has gone: writes to it fail with EPIPE.
  void closeReadEnd();

 private:
  int fds_[2];
  std::size_t filler_ = 0;  // bytes of filler not yet read
  std::string read_;
};

// Points standard error at a descriptor for the life of the object.
class RedirectedStderr {
 public:
  explicit RedirectedStderr(int fd);
  RedirectedStderr(const RedirectedStderr&) = delete;
  ~RedirectedStderr();

 private:
  int saved_;
};

// A child process whose descriptors 0, 1 and 2 are the ones given, each
// closed at exec where it is -1; killed and reaped when destroyed.
class BareChild {
 public:
  BareChild(const std::string& path, const std::map<std::string, std::string>& env, std::array<int, 3> stdio,
            std::optional<rlim_t> openFiles = std::nullopt, std::optional<int> cpus = std::nullopt);
  BareChild(const BareChild&) = delete;
  ~BareChild();
  // Whether it has not ended yet.
  bool running();
  // What its descriptor `fd` refers to ("/dev/null", "socket:[...]"), or
  // "" when it has none.
  std::string descriptor(int fd) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A free UDP port on loopback at the time of the call.
uint16_t freePort(int family);

// The IP of an address, as text.
std::string ipText(const sockaddr_storage& a);
// "ping" from `c` to an echo target behind a relay on `ip`:`port`, sent
// again until answered or `tries` times 100 ms have passed: the reply, or
// nothing when none came or it was not "ping".
std::optional<Received> roundTrip(const Udp& c, uint16_t port, int tries = 20, const std::string& ip = "127.0.0.1");
// "ping" from `c` through a relay on 127.0.0.1:`port` to `target`, which
// answers "pong" by hand; sent again up to `tries` times while none reaches
// the target, each waited for `wait`: the upstream port the ping came
// from, or nothing when it was not relayed both ways.
std::optional<uint16_t> relayedThrough(const Udp& target, const Udp& c, uint16_t port, int tries = 1,
                                       std::chrono::milliseconds wait = 2s);

// The environment that has a relay listen on `listen` and relay to `target`.
std::map<std::string, std::string> relayEnv(const std::string& listen, const std::string& target,
                                            std::map<std::string, std::string> env = {});

// How to start the built relay: where it listens, and its environment and
// limits.
struct RelaySetup {
  std::string host = "127.0.0.1";            // to listen on; "" for every address
  int family = AF_INET;                      // of the free port it is given
  std::map<std::string, std::string> env{};  // besides its two addresses
  std::vector<std::string> args{};
  std::optional<rlim_t> openFiles{};  // soft and hard
  std::optional<int> cpus{};
  std::optional<RefusedCall> refused{};
};

// The built relay in a child process, listening on a free loopback port of
// its own and relaying to `target`; killed when destroyed.
class RelayChild {
 public:
  RelayChild(const std::string& binary, const std::string& target, RelaySetup setup = {});
  uint16_t port() const { return port_; }
  // Whether it said it is initialized; its socket opens next.
  bool started() { return child.waitForLog("tarnwick initialized\n"); }
  // The figures of the stats line that SIGUSR1 asks for, or nothing when
  // no new one came in time.
  std::optional<udpproxy::Stats> stats();

 private:
  const uint16_t port_;  // before the child, which is started on it

 public:
  Child child;
};

// The engine a built relay started by the tests serves with: io_uring where
// the tests' TARNWICK_ENGINE asks for it, else the relay's own, epoll.
std::string engineOf();

// The figures of the stats line that SIGUSR1 asks the built relay in
// `child` for, or nothing when no new one came in time.
std::optional<udpproxy::Stats> statsOf(Child& child);

// The lines of a log without their "YYYY/MM/DD HH:MM:SS " stamps; a line
// without a well-formed stamp is kept as "MALFORMED: line".
std::vector<std::string> messages(const std::string& log);
// The sessions that a log's messages tell were ended early to make room
// for new clients: the sum of N over "ended N sessions early ..." lines.
uint64_t toldEndedEarly(const std::vector<std::string>& messages);
// Open descriptors of this process.
int openDescriptors();
// Unconnected UDP sockets of this process, of both families, bound to `port`.
int socketsOnPort(uint16_t port);
// Their descriptors.
std::vector<int> socketsBoundTo(uint16_t port);
// Resident memory of a process, in KiB ("self" for this one).
long residentKiB(const std::string& pid = "self");
// The "key=value ..." line that the load generator prints.
std::map<std::string, double> loadReport(const std::string& line);

}  // namespace testing_support
