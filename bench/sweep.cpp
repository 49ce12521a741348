// SPDX-License-Identifier: Apache-2.0
// How long one sweep of the session table holds its write lock, at the sizes
// the ephemeral port range allows (about 28,000 sessions on Debian's default
// range, 64,000 at most): the loops wait at their lookups meanwhile.
//
//   bench_sweep [SESSIONS...]
//
// Prints, per size, for a sweep in one hold and in slices as the pruner
// walks: the longest hold in a sweep where nothing is idle (walk_us, the
// usual sweep) and in one where every session is (remove_us).
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "loop.h"
#include "table.h"

namespace {

using namespace udpproxy;

sockaddr_in addressOf(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// A table of n sessions, each under its own client key, with no socket
// behind them: the sweep only reads their times.
void fill(SessionMap& sessions, KeySet& upstreams, Loop& loop, std::string_view target, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const auto caddr = addressOf(0x0a000000 + i / 50000, static_cast<uint16_t>(1024 + i % 50000));
    ClientAddr up{};
    up.in4 = addressOf(0x7f000001, static_cast<uint16_t>(1024 + i % 60000));
    auto s = std::make_shared<Session>(loop, -1, target, reinterpret_cast<const sockaddr*>(&caddr), sizeof caddr,
                                       LocalAddr{}, up);
    char key[maxAddrText], upKey[maxAddrText];
    sessions.emplace(std::string(formatAddr(&s->caddr().sa, key)), s);
    upstreams.emplace(formatAddr(&s->upstream().sa, upKey));
  }
}

// The time the lock is held; what was taken out is released after, as the
// pruner releases it.
double sweepMicros(SessionMap& sessions, KeySet& upstreams, std::shared_mutex& mutex, int64_t now, std::size_t slice,
                   Removed& removed) {
  const int64_t idle = std::chrono::nanoseconds(std::chrono::seconds(300)).count();
  double longest = 0;
  SweepPlace place;
  for (bool done = false; !done;) {
    const std::size_t room = std::min(slice, sessions.size());
    removed.sessions.reserve(removed.sessions.size() + room);
    removed.upstreams.reserve(removed.upstreams.size() + room);
    const auto start = std::chrono::steady_clock::now();
    {
      const std::unique_lock lock(mutex);
      done = sweepIdle(sessions, upstreams, now, idle, place, slice, removed);
    }
    longest =
        std::max(longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {28232, 64000};
  const std::string target = "127.0.0.1:53";
  auto loop = Loop::make(SysCalls::system(), monotonicNow);
  if (!loop) return 1;
  UdpSocket proxy(-1);
  for (unsigned n : sizes) {
    SessionMap sessions;
    KeySet upstreams;
    std::shared_mutex mutex;
    Removed removed;
    fill(sessions, upstreams, **loop, target, n);
    // The median of several walks in which nothing is idle yet.
    for (const std::size_t slice : {std::size_t{1} << 30, std::size_t{2048}}) {
      std::vector<double> walks;
      walks.reserve(9);
      for (int i = 0; i < 9; ++i)
        walks.push_back(sweepMicros(sessions, upstreams, mutex, (*loop)->now, slice, removed));
      std::sort(walks.begin(), walks.end());
      // The removals of a whole table, then the table again.
      const double remove = sweepMicros(sessions, upstreams, mutex, (*loop)->now + 301'000'000'000, slice, removed);
      for (auto& node : removed.sessions) sessions.insert(std::move(node));
      for (auto& node : removed.upstreams) upstreams.insert(std::move(node));
      removed = {};
      std::printf("sessions=%u slice=%s walk_us=%.0f remove_us=%.0f\n", n, slice == 2048 ? "2048" : "whole",
                  walks[walks.size() / 2], remove);
    }
  }
  return 0;
}
