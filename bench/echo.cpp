// SPDX-License-Identifier: Apache-2.0
// A UDP echo target that should never be the bottleneck: several threads,
// each on its own SO_REUSEPORT socket, receiving and sending in batches.
//
//   bench_echo PORT [THREADS]   (listens on 127.0.0.1:PORT until killed)
//
// With BENCH_BUSY=1 in the environment its threads poll and never sleep, so
// that a relay's sends never pay for waking them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t batch = 64;
constexpr std::size_t bufSize = 4096;

int openSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1, buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Past the system's cap where privileged, so that bursts are not dropped here.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

void serve(int fd, bool busy) {
  std::vector<char> bufs(batch * bufSize);
  mmsghdr msgs[batch]{};
  iovec iovs[batch];
  sockaddr_in from[batch];
  for (;;) {
    for (std::size_t i = 0; i < batch; ++i) {
      iovs[i] = {&bufs[i * bufSize], bufSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram (or polls, when busy), then takes
    // whatever else is queued.
    const int n = ::recvmmsg(fd, msgs, batch, busy ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) iovs[i].iov_len = msgs[i].msg_len;
    for (int sent = 0; sent < n;) {
      const int r = ::sendmmsg(fd, msgs + sent, n - sent, 0);
      if (r <= 0) break;
      sent += r;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  const char* busy = std::getenv("BENCH_BUSY");
  for (int t = 0; t < threads; ++t) pool.emplace_back(serve, openSocket(port), busy && busy[0] == '1');
  for (auto& t : pool) t.join();
}
