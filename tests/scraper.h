// SPDX-License-Identifier: Apache-2.0
// A scraper for the tests: raw HTTP requests over loopback TCP, every wait
// bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace scraper {

using namespace std::chrono_literals;

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A TCP connection to `ip`:`port`, from the local address `source` when it
// is not "", or -1; connected at once (blocking, on loopback) unless `wait`
// is false.
int connectTo(const std::string& ip, uint16_t port, bool wait = true, const std::string& source = "");
// Sends `request` whole and reads until the server closes, within `timeout`.
std::optional<std::string> exchange(const std::string& ip, uint16_t port, const std::string& request,
                                    std::chrono::milliseconds timeout = 5s, const std::string& source = "");
// A GET of `path` with the given Accept header ("" for none), closed after.
std::optional<Response> get(const std::string& ip, uint16_t port, const std::string& path = "/metrics",
                            const std::string& accept = "", const std::string& source = "");
// The response of a whole exchange.
std::optional<Response> parse(const std::string& raw);
// A served text without the build's, the engine's and the process's own
// metrics, which change from one scrape or one relay to the next: the
// relay's figures alone, as udpproxy::metricsText forms them without them.
std::string relayPart(const std::string& body);
// The port of a "metrics listening on tcp ADDR" line in a relay's log.
std::optional<uint16_t> listeningPort(const std::string& log);

}  // namespace scraper
