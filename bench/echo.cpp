// SPDX-License-Identifier: Apache-2.0
// A UDP echo target that should never be the bottleneck: several threads,
// each on its own SO_REUSEPORT socket, receiving and sending in batches.
//
//   bench_echo [--proxy-v2] PORT [THREADS]   (listens on 127.0.0.1:PORT until killed)
//
// With --proxy-v2 it is a target behind TARNWICK_CLIENT_ADDRESS=proxy-v2:
// every datagram must begin with a well-formed PROXY protocol v2 header for
// UDP (no TLVs, as the relay sends none), which is checked and taken off, and
// only the payload after it is echoed, so that the load generator gets its
// own bytes back. A datagram without one is dropped (the load generator
// counts it lost) and the first such is reported on stderr.
//
// With BENCH_BUSY=1 in the environment its threads poll and never sleep, so
// that a relay's sends never pay for waking them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t batch = 64;
constexpr std::size_t bufSize = 4096;
constexpr char proxySignature[] = "\r\n\r\n\0\r\nQUIT\n";  // 12 bytes, and the string's own NUL
constexpr std::size_t proxyFixed = 16;                     // signature, version and command, family, length

std::atomic<bool> reported{false};

// The length of the PROXY v2 header that the datagram begins with, or 0
// when it has none that is well-formed.
std::size_t proxyHeader(const unsigned char* p, std::size_t len) {
  if (len < proxyFixed || std::memcmp(p, proxySignature, 12) != 0 || p[12] != 0x21) return 0;
  const std::size_t block = (std::size_t{p[14]} << 8) | p[15];
  // UDP over IPv4: two addresses and two ports; over IPv6 the same, longer.
  const std::size_t want = p[13] == 0x12 ? 12 : p[13] == 0x22 ? 36 : 0;
  if (want == 0 || block != want || len < proxyFixed + block) return 0;
  return proxyFixed + block;
}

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

void serve(int fd, bool busy, bool proxy) {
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
    int out = 0;  // the replies to send, moved to the front
    for (int i = 0; i < n; ++i) {
      iovs[i].iov_len = msgs[i].msg_len;
      if (proxy) {
        auto* p = static_cast<unsigned char*>(iovs[i].iov_base);
        const std::size_t skip = proxyHeader(p, msgs[i].msg_len);
        if (skip == 0) {
          if (!reported.exchange(true))
            std::fprintf(stderr, "bench_echo: a datagram of %u bytes without a well-formed PROXY v2 header, dropped\n",
                         msgs[i].msg_len);
          continue;
        }
        iovs[i] = {p + skip, msgs[i].msg_len - skip};
      }
      msgs[out++] = msgs[i];  // its iov stays iovs[i], which no later i touches
    }
    for (int sent = 0; sent < out;) {
      const int r = ::sendmmsg(fd, msgs + sent, out - sent, 0);
      if (r <= 0) break;
      sent += r;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool proxy = argc > 1 && std::string_view(argv[1]) == "--proxy-v2";
  if (proxy) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_echo [--proxy-v2] PORT [THREADS]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  const char* busy = std::getenv("BENCH_BUSY");
  for (int t = 0; t < threads; ++t) pool.emplace_back(serve, openSocket(port), busy && busy[0] == '1', proxy);
  for (auto& t : pool) t.join();
}
