// SPDX-License-Identifier: Apache-2.0
// The metrics listener: the relay's figures over HTTP, at /metrics on the
// TCP address TARNWICK_METRICS gives, for a Prometheus scrape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "addr.h"
#include "error.h"
#include "stats.h"

namespace metrics {

// What a hostile or stuck scraper may cost: connections held at once, in
// all and from one address, how long one may stay quiet, and the memory of
// each. A scrape of Prometheus's is one connection, kept between scrapes.
struct Limits {
  unsigned connections = 64;
  unsigned perAddress = 8;
  unsigned idleSeconds = 10;
  std::size_t connectionMemory = std::size_t{16} * 1024;
  int backlog = 64;
};

class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address bound, with the port the system chose for port 0.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // What the daemon's thread serves from; opaque here.
  struct Server;

 private:
  friend udpproxy::Result<std::unique_ptr<Listener>> listen(const udpproxy::UdpAddr&, std::function<udpproxy::Stats()>,
                                                            std::string_view, const Limits&);
  Listener() = default;
  std::unique_ptr<Server> server_;
  std::string address_;
  uint16_t port_ = 0;
};

// Listens on `addr` (an empty host or 0.0.0.0 or [::]: every local address,
// IPv4 and IPv6 on one socket) and serves the figures that `figures`
// returns, and the relay's `engine` (as Client::engine names it, and
// fixed once the relay is made), on a thread of its own, until the
// listener is destroyed. Fails as "listen tcp ADDR: REASON".
udpproxy::Result<std::unique_ptr<Listener>> listen(const udpproxy::UdpAddr& addr,
                                                   std::function<udpproxy::Stats()> figures, std::string_view engine,
                                                   const Limits& limits = {});

}  // namespace metrics
