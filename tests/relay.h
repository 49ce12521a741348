// A relay of this process, for the tests that need its seams.
#pragma once

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "udpproxy.h"

namespace testing_support {

using namespace std::chrono_literals;

// A relay serving on its own thread for the life of the object.
class Relay {
 public:
  Relay(const std::string& listen, const std::string& target, udpproxy::Options options = {}) {
    std::promise<uint16_t> bound;
    options.threads = options.threads != 0 ? options.threads : 4;
    options.onListening = [&bound](const udpproxy::UdpAddr& a) { bound.set_value(a.port()); };
    auto c = udpproxy::New(listen, target, std::move(options));
    if (!c) throw std::runtime_error(c.error().description);
    client_ = std::move(*c);
    auto f = bound.get_future();
    thread_ = std::thread([this] { result_ = client_->ListenAndServe(); });
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("relay did not start");
    port_ = f.get();
  }
  ~Relay() {
    client_->Stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<udpproxy::Client> client_;
  std::thread thread_;
  udpproxy::Result<void> result_;
  uint16_t port_ = 0;
};

}  // namespace testing_support
