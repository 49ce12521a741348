// SPDX-License-Identifier: Apache-2.0
// A relay of this process, for the tests that need its seams.
#pragma once

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "udpproxy.h"

namespace testing_support {

using namespace std::chrono_literals;

// The engine the tests run on, from TARNWICK_ENGINE as the relay itself
// reads it: each test runs on both.
inline udpproxy::Options& onEngine(udpproxy::Options& options) {
  const char* e = std::getenv("TARNWICK_ENGINE");
  const std::string_view engine = e != nullptr ? e : "";
  if (engine == "epoll") options.engine = udpproxy::Engine::epoll;
  if (engine == "io_uring") options.engine = udpproxy::Engine::ioUring;
  return options;
}

// A relay serving on its own thread for the life of the object.
class Relay {
 public:
  Relay(const std::string& listen, const std::string& target, udpproxy::Options options = {}) {
    std::promise<uint16_t> bound;
    options.threads = options.threads != 0 ? options.threads : 4;
    onEngine(options);
    options.onListening = [&bound](const udpproxy::UdpAddr& a) { bound.set_value(a.port()); };
    auto c = udpproxy::New(listen, target, std::move(options));
    if (!c) throw std::runtime_error(c.error().description);
    client_ = std::move(*c);
    auto f = bound.get_future();
    thread_ = std::thread([this] { result_ = client_->ListenAndServe(); });
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("relay did not start");
    port_ = f.get();
  }
  ~Relay() { stop(); }
  // Ends the relay's serving; the relay itself stays for what follows.
  void stop() {
    if (!thread_.joinable()) return;
    client_->Stop();
    thread_.join();
  }
  udpproxy::Client& client() { return *client_; }
  uint16_t port() const { return port_; }
  udpproxy::Stats stats() const { return client_->stats(); }
  // The figures once `done` holds for them, or as they are at a deadline:
  // a datagram is counted just after it has gone.
  template <typename Done>
  udpproxy::Stats statsOnce(Done done) const {
    auto s = stats();
    for (int i = 0; i < 200 && !done(s); ++i) {
      std::this_thread::sleep_for(5ms);
      s = stats();
    }
    return s;
  }

 private:
  std::unique_ptr<udpproxy::Client> client_;
  std::thread thread_;
  udpproxy::Result<void> result_;
  uint16_t port_ = 0;
};

// A clock that only the test moves, and a pruner that sweeps on it every few
// milliseconds: idle limits are crossed exactly, whatever the machine's load.
class FakeTime {
 public:
  FakeTime() { current = 1'000'000'000'000; }
  static int64_t now() { return current.load(); }
  void advance(std::chrono::nanoseconds d) { current += d.count(); }

  udpproxy::Options options() {
    udpproxy::Options o;
    o.clock = now;
    o.sweepInterval = 2ms;
    o.onSweep = [this] { ++sweeps_; };
    return o;
  }
  // Returns once a whole sweep has run since the call: every session then
  // has been judged on the clock as it stands.
  bool waitForSweep() {
    const int from = sweeps_.load();
    for (int i = 0; i < 1000 && sweeps_.load() < from + 2; ++i) std::this_thread::sleep_for(5ms);
    return sweeps_.load() >= from + 2;
  }

 private:
  static inline std::atomic<int64_t> current{0};
  std::atomic<int> sweeps_{0};
};

}  // namespace testing_support
