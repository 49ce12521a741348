// SPDX-License-Identifier: Apache-2.0
// A UDP load generator. Opens C client sockets (each a distinct client of the
// relay under test), keeps W datagrams of S bytes in flight on each, times
// every round trip and re-sends a datagram whose reply has not come within
// the timeout (counted as lost). Every reply is checked byte for byte.
//
//   bench_load HOST:PORT CLIENTS INFLIGHT SIZE SECONDS [THREADS] [TIMEOUT_MS] [ROUNDTRIPS]
//
// With ROUNDTRIPS it stops as soon as that many have been timed, or after
// SECONDS at the latest. With BENCH_BUSY=1 in the environment its threads
// poll and never sleep.
// Prints one line: roundtrips=N rtps=N p50_us=N p99_us=N p999_us=N lost=N corrupt=N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The head of each datagram, copied in the machine's own byte order because the same process reads
// it back. A reply finds its slot by client and slot, and seq tells whether it answers that slot's
// latest send. The round trip is timed from the Slot's own sentNs, not from the one carried here.
struct Header {
  uint32_t client;
  uint32_t slot;
  uint64_t seq;
  uint64_t sentNs;
};

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Bytes past the 24 of the header follow from seq and their position, so intact() can recompute
// them without keeping a copy: with seq 2, byte 24 is 2 * 31 + 24 = 86.
void fill(char* p, std::size_t size, const Header& h) {
  std::memcpy(p, &h, std::min(size, sizeof h));
  for (std::size_t i = sizeof h; i < size; ++i) p[i] = static_cast<char>((h.seq * 31 + i) & 0xff);
}

// The length is compared first, so h is written only when a whole header has arrived. The pattern
// does not cover client and slot, which the caller must check before using them as indexes.
bool intact(const char* p, std::size_t got, std::size_t size, Header& h) {
  if (got != size || size < sizeof h) return false;
  std::memcpy(&h, p, sizeof h);
  for (std::size_t i = sizeof h; i < size; ++i)
    if (p[i] != static_cast<char>((h.seq * 31 + i) & 0xff)) return false;
  return true;
}

struct Config {
  sockaddr_in target{};
  int clients = 1, inflight = 1, size = 64;
  double seconds = 5;
  int threads = 1;
  int64_t timeoutNs = 200'000'000;
  int64_t warmupNs = 500'000'000;
  bool busy = false;
};

// One per thread, written without a lock; main reads it only after the join.
struct Stats {
  std::vector<uint32_t> rtts;  // nanoseconds
  uint64_t lost = 0, corrupt = 0;
};

// The latest datagram sent for one place in a client's window. Sequence numbers start at 1, so 0
// means nothing sent yet.
struct Slot {
  uint64_t seq = 0;
  int64_t sentNs = 0;
};

// Set by main and polled by the workers. Relaxed loads suffice, as the results themselves are
// handed over by the joins.
std::atomic<bool> measuring{false}, stopping{false};
std::atomic<uint64_t> timed{0};

// Drives clients first to first + count - 1 from one thread. Each reply triggers the next send in
// its slot, so the load is closed-loop: a slower relay is offered less.
void run(const Config& cfg, int first, int count, Stats& st) {
  const int ep = ::epoll_create1(0);
  std::vector<int> fds(count);
  std::vector<std::vector<Slot>> slots(count, std::vector<Slot>(cfg.inflight));
  std::vector<char> buf(65536);
  uint64_t nextSeq = 1;
  auto sendSlot = [&](int c, int s) {
    Header h{static_cast<uint32_t>(first + c), static_cast<uint32_t>(s), nextSeq++, 0};
    const int64_t sent = nowNs();
    h.sentNs = static_cast<uint64_t>(sent);
    // Recorded before the send, whose result is ignored: a datagram the kernel refused looks like
    // a lost one and is sent again after the timeout.
    slots[c][s] = {h.seq, sent};
    fill(buf.data(), cfg.size, h);
    (void)::send(fds[c], buf.data(), cfg.size, MSG_DONTWAIT);
  };
  for (int c = 0; c < count; ++c) {
    fds[c] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int rb = 1 << 20;
    ::setsockopt(fds[c], SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
    (void)::connect(fds[c], reinterpret_cast<const sockaddr*>(&cfg.target), sizeof cfg.target);
    epoll_event ev{EPOLLIN, {.u32 = static_cast<uint32_t>(c)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[c], &ev);
  }
  for (int c = 0; c < count; ++c)
    for (int s = 0; s < cfg.inflight; ++s) sendSlot(c, s);
  std::vector<epoll_event> events(256);
  int64_t lastScan = nowNs();
  while (!stopping.load(std::memory_order_relaxed)) {
    // The 5 ms limit lets the loop notice stopping and run the timeout scan even when no reply
    // comes.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), cfg.busy ? 0 : 5);
    const bool counting = measuring.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      const int c = static_cast<int>(events[i].data.u32);
      for (;;) {
        const ssize_t got = ::recv(fds[c], buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) break;
        Header h;
        if (!intact(buf.data(), static_cast<std::size_t>(got), cfg.size, h) ||
            h.client != static_cast<uint32_t>(first + c) || h.slot >= static_cast<uint32_t>(cfg.inflight)) {
          ++st.corrupt;  // counted whether measuring or not
          continue;
        }
        Slot& slot = slots[c][h.slot];
        // This also drops a duplicated reply, since the first one already gave the slot a new seq.
        if (slot.seq != h.seq) continue;  // a reply after its re-send
        const int64_t now = nowNs();
        if (counting) {
          // Held at UINT32_MAX, about 4.29 s, rather than wrapping round to a small time.
          st.rtts.push_back(static_cast<uint32_t>(std::min<int64_t>(now - slot.sentNs, UINT32_MAX)));
          timed.fetch_add(1, std::memory_order_relaxed);
        }
        sendSlot(c, static_cast<int>(h.slot));
      }
    }
    const int64_t now = nowNs();
    // Walking every slot is costly with many clients, so it is done at most once per 10 ms; a loss
    // may be noticed that much after its timeout.
    if (now - lastScan > 10'000'000) {
      lastScan = now;
      for (int c = 0; c < count; ++c)
        for (int s = 0; s < cfg.inflight; ++s)
          if (now - slots[c][s].sentNs > cfg.timeoutNs) {
            if (counting) ++st.lost;
            sendSlot(c, s);
          }
    }
  }
  for (int fd : fds) ::close(fd);
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST:PORT CLIENTS INFLIGHT SIZE SECONDS [THREADS] [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  Config cfg;
  const std::string hp = argv[1];
  const auto colon = hp.rfind(':');
  cfg.target.sin_family = AF_INET;
  cfg.target.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, hp.substr(0, colon).c_str(), &cfg.target.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  cfg.clients = std::atoi(argv[2]);
  cfg.inflight = std::atoi(argv[3]);
  // Never below the 24 bytes of the header, or intact() would reject every reply.
  cfg.size = std::max(static_cast<int>(sizeof(Header)), std::atoi(argv[4]));
  cfg.seconds = std::atof(argv[5]);
  cfg.threads = std::clamp(argc > 6 ? std::atoi(argv[6]) : 1, 1, cfg.clients);
  if (argc > 7) cfg.timeoutNs = int64_t{std::atoi(argv[7])} * 1'000'000;
  const char* busy = std::getenv("BENCH_BUSY");
  cfg.busy = busy && busy[0] == '1';
  const uint64_t wanted = argc > 8 ? std::strtoull(argv[8], nullptr, 10) : 0;

  std::vector<Stats> stats(cfg.threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < cfg.threads; ++t) {
    // Contiguous shares that cover every client once: 10 clients on 3 threads give 0-2, 3-5 and
    // 6-9.
    const int first = cfg.clients * t / cfg.threads, last = cfg.clients * (t + 1) / cfg.threads;
    pool.emplace_back(run, std::cref(cfg), first, last - first, std::ref(stats[t]));
  }
  // Traffic already flows during the warm-up, but its round trips and losses are not counted, and
  // SECONDS starts after it.
  std::this_thread::sleep_for(std::chrono::nanoseconds(cfg.warmupNs));
  measuring = true;
  const int64_t start = nowNs();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(cfg.seconds);
  // The count is looked at every 5 ms, so a run may end with somewhat more round trips than were
  // asked for.
  while (std::chrono::steady_clock::now() < deadline && (wanted == 0 || timed.load() < wanted))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measuring = false;
  const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
  stopping = true;
  for (auto& t : pool) t.join();

  std::vector<uint32_t> all;
  uint64_t lost = 0, corrupt = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.rtts.begin(), s.rtts.end());
    lost += s.lost;
    corrupt += s.corrupt;
  }
  std::sort(all.begin(), all.end());
  const auto count = static_cast<double>(all.size());
  // Takes the value at rank p of the sorted times, in microseconds: of 1000 samples, p99 is index
  // 990.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * count))] / 1000.0;
  };
  std::printf("roundtrips=%zu rtps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f lost=%llu corrupt=%llu\n", all.size(),
              count / elapsed, pct(0.5), pct(0.99), pct(0.999), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(corrupt));
  // Only corruption fails the run; losses are just reported.
  return corrupt == 0 ? 0 : 1;
}
