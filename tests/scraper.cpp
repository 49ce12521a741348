// SPDX-License-Identifier: Apache-2.0
// Raw HTTP over loopback TCP for the metrics tests.
#include "scraper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace scraper {

namespace {

// `ip`:`port` as a socket address; its length, or 0 for a bad `ip`.
socklen_t socketAddress(const std::string& ip, uint16_t port, sockaddr_storage& ss) {
  // Zeroing the whole storage leaves the fields not set below at 0, among them the IPv6 scope and
  // flow label.
  ss = {};
  if (ip.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    return ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) == 1 ? sizeof a : 0;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 ? sizeof a : 0;
}

}  // namespace

int connectTo(const std::string& ip, uint16_t port, bool wait, const std::string& source) {
  sockaddr_storage to{}, from{};
  const socklen_t length = socketAddress(ip, port, to);
  // The length stands for the family here: a bad `source` gives 0 and one of the other family a
  // different size, so both are turned away before a socket exists.
  if (length == 0 || (!source.empty() && socketAddress(source, 0, from) != length)) return -1;
  // Without `wait` the descriptor stays non-blocking for its whole life, so its later sends and
  // reads don't block either.
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  // The source has to be bound before the connect, which would otherwise pick a local address
  // itself. Its port 0 lets the system choose one. EINPROGRESS counts as success only without
  // `wait`, so such a caller may hold a connection that is still being made.
  if ((!source.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0) ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && !(!wait && errno == EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> exchange(const std::string& ip, uint16_t port, const std::string& request,
                                    std::chrono::milliseconds timeout, const std::string& source) {
  const int fd = connectTo(ip, port, true, source);
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Never below 0, since poll takes a negative timeout as no limit at all.
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, ms.count()));
  };
  std::string got;
  bool ok = true;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    // A send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error here instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      ok = false;
    else
      sent += static_cast<std::size_t>(n);
  }
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) {
      ok = false;
      break;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    // A reset after some bytes have come is taken as the end of the response, because a server
    // that closes with input unread resets the connection. A reset before the first byte is a
    // failure.
    if (n < 0) ok = !got.empty() && errno == ECONNRESET;
    if (n < 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return got;
}

std::string relayPart(const std::string& body) {
  std::string kept;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = std::min(body.find('\n', at), body.size() - 1) + 1;
    const std::string_view line(body.data() + at, end - at);
    std::string_view name = line;
    if (name.starts_with("# HELP ") || name.starts_with("# TYPE ") || name.starts_with("# UNIT "))
      name.remove_prefix(7);
    if (!name.starts_with("process_") && !name.starts_with("tarnwick_build_info") &&
        !name.starts_with("tarnwick_engine_info"))
      kept.append(line);
    at = end;
  }
  return kept;
}

std::optional<Response> parse(const std::string& raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.")) return std::nullopt;
  Response r;
  // In "HTTP/1.1 200 OK" the first space is at 8, and atoi reads from 9 up to the next space.
  r.status = static_cast<unsigned>(std::atoi(raw.c_str() + raw.find(' ') + 1));
  std::size_t pos = raw.find("\r\n") + 2;
  // The last header's line break is the one at `end`, so `pos` then becomes `end` + 2 and the loop
  // stops; with no headers it starts there.
  while (pos < end) {
    const std::size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

std::optional<Response> get(const std::string& ip, uint16_t port, const std::string& path, const std::string& accept,
                            const std::string& source) {
  // exchange reads until the server closes, so without "Connection: close" a server that keeps
  // connections open would run it into its timeout.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: tarnwick\r\nConnection: close\r\n";
  if (!accept.empty()) request += "Accept: " + accept + "\r\n";
  const auto raw = exchange(ip, port, request + "\r\n", 5s, source);
  if (!raw) return std::nullopt;
  return parse(*raw);
}

std::optional<uint16_t> listeningPort(const std::string& log) {
  const std::string mark = "metrics listening on tcp ";
  const std::size_t at = log.find(mark);
  if (at == std::string::npos) return std::nullopt;
  // A line without its newline may still be in the writing, with the port cut short; a caller can
  // try again with a longer log.
  const std::size_t eol = log.find('\n', at);
  if (eol == std::string::npos) return std::nullopt;
  const std::string address = log.substr(at + mark.size(), eol - at - mark.size());
  // The last colon is the one before the port, also in an address such as [::1]:9100.
  const int port = std::atoi(address.c_str() + address.rfind(':') + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace scraper
