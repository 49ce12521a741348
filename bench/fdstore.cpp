// SPDX-License-Identifier: Apache-2.0
// What handing sockets to systemd's file descriptor store costs: the time of
// one FDSTORE message through libsystemd, for as many sockets as the stress
// tests' churn makes clients, to a receiver of its own that stores each
// descriptor as the service manager does, after comparing it with every one
// it holds (kcmp), which is where the manager's time goes as the store grows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // fdstore [COUNT [same]]: with "same", the receiver keeps what it gets
  // without comparing, which leaves the sender's own cost.
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const bool compare = argc <= 2 || std::strcmp(argv[2], "same") != 0;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "tarnwick-fdstore-bench-" + std::to_string(::getpid());
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  if (::bind(receiver, reinterpret_cast<sockaddr*>(&a),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    std::perror("bind");
    return 1;
  }
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);

  // The sessions' sockets, connected as upstream sockets are.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      std::perror("socket");
      return 1;
    }
    sockets.push_back(fd);
  }

  // The receiver: one message at a time, each descriptor compared with the
  // store before it is kept.
  Clock::duration receiving{};
  long compared = 0;
  std::thread store([&] {
    std::vector<int> kept;
    const pid_t self = ::getpid();
    while (static_cast<int>(kept.size()) < count) {
      char text[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec iov{text, sizeof text};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(receiver, &msg, MSG_CMSG_CLOEXEC) < 0) continue;
      const auto from = Clock::now();
      for (auto* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_type != SCM_RIGHTS) continue;
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        bool known = false;
        for (const int k : kept) {
          if (!compare) break;
          ++compared;
          if (::syscall(SYS_kcmp, self, self, KCMP_FILE, k, fd) == 0) {
            known = true;
            break;
          }
        }
        if (known) {
          ::close(fd);
        } else {
          kept.push_back(fd);
        }
      }
      receiving += Clock::now() - from;
    }
    for (const int k : kept) ::close(k);
  });

  const auto from = Clock::now();
  char state[320];
  for (int i = 0; i < count; ++i) {
    // A name as long as an IPv4 client's.
    std::snprintf(state, sizeof state, "FDSTORE=1\nFDPOLL=0\nFDNAME=sAAAAfwAAAZ%04x", i & 0xffff);
    if (::sd_pid_notify_with_fds(0, 0, state, &sockets[i], 1) <= 0) {
      std::fprintf(stderr, "sd_pid_notify_with_fds failed at %d\n", i);
      return 1;
    }
    // The store holds it now; the process's limit of descriptors (often
    // 20,000 where this runs) must hold both.
    ::close(sockets[i]);
  }
  const auto sent = Clock::now() - from;
  store.join();
  const auto all = Clock::now() - from;
  std::printf(
      "messages=%d send_us_per_message=%.2f send_total_ms=%.1f store_us_per_message=%.2f "
      "store_total_ms=%.1f compared=%ld ns_per_compare=%.1f until_stored_ms=%.1f\n",
      count, micros(sent) / count, micros(sent) / 1000, micros(receiving) / count, micros(receiving) / 1000, compared,
      micros(receiving) * 1000 / static_cast<double>(compared ? compared : 1), micros(all) / 1000);
  ::close(receiver);
  return 0;
}
