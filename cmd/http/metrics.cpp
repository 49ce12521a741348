// SPDX-License-Identifier: Apache-2.0
// The metrics listener on libmicrohttpd: one thread of its own on epoll,
// whatever the number of scrapers, each bounded by the daemon's limits.
#include "metrics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "exposition.h"
#include "mhd.h"
#include "scrape.h"

namespace metrics {

struct Listener::Server {
  std::function<udpproxy::Stats()> figures;
  std::string engine;
  // The text of the last scrape, in room kept for the longest: the daemon
  // copies it into the response, so its one thread may reuse it.
  std::string text;
  const mhd::Calls* mhd = nullptr;
  MHD_Daemon* daemon = nullptr;

  ~Server() {
    if (daemon != nullptr) mhd->stop_daemon(daemon);
  }
};

namespace {

// The content types go to the daemon as C strings, without a copy.
constexpr bool endsInNul(udpproxy::MetricsForm form) {
  return udpproxy::metricsContentType(form).data()[udpproxy::metricsContentType(form).size()] == '\0';
}
static_assert(endsInNul(udpproxy::MetricsForm::text) && endsInNul(udpproxy::MetricsForm::openMetrics));

std::string_view header(const mhd::Calls& mhd, MHD_Connection* connection, const char* name) {
  const char* value = mhd.lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}

MHD_Result reply(const mhd::Calls& mhd, MHD_Connection* connection, unsigned status, std::string_view body,
                 const char* type, const char* allow = nullptr) {
  MHD_Response* response =
      mhd.create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  // No memory for it: the connection closes, and the relay serves on.
  if (response == nullptr) return MHD_NO;
  MHD_Result ok = mhd.add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (ok == MHD_YES && allow != nullptr) ok = mhd.add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
  if (ok == MHD_YES) ok = mhd.queue_response(connection, status, response);
  mhd.destroy_response(response);
  return ok;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t*, void**) {
  auto& server = *static_cast<Listener::Server*>(cls);
  const mhd::Calls& mhd = *server.mhd;
  try {
    const scrape::Answer a = scrape::answer(method, url, header(mhd, connection, MHD_HTTP_HEADER_ACCEPT));
    if (a.status == 404) return reply(mhd, connection, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n", "text/plain");
    if (a.status == 405)
      return reply(mhd, connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET or HEAD only\n", "text/plain", "GET, HEAD");
    const udpproxy::Own own{server.engine, udpproxy::processFigures()};
    udpproxy::metricsText(server.figures(), a.form, server.text, &own);
    return reply(mhd, connection, MHD_HTTP_OK, server.text, udpproxy::metricsContentType(a.form).data());
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
}

// A TCP socket listening on `addr`: for no host, the IPv6 wildcard that
// takes IPv4 too, or failing that the IPv4 one. The daemon reads it without
// blocking.
std::expected<int, int> listeningSocket(const udpproxy::UdpAddr& addr, sockaddr_storage& bound) {
  auto open = [](const sockaddr* sa, socklen_t length, bool dual) -> std::expected<int, int> {
    const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    const int on = 1, off = 0;
    // A restart binds again while the last process's connections wait out
    // their TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (dual && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) || ::bind(fd, sa, length) != 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    return fd;
  };
  std::expected<int, int> fd = std::unexpected(EAFNOSUPPORT);
  if (addr.isUnspecified()) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(addr.port());
    fd = open(reinterpret_cast<const sockaddr*>(&any), sizeof any, true);
  }
  if (!fd && fd.error() != EADDRINUSE) fd = open(addr.sa(), addr.length, false);
  if (!fd) return fd;
  socklen_t length = sizeof bound;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    const int e = errno;
    ::close(*fd);
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

Listener::~Listener() = default;

udpproxy::Result<std::unique_ptr<Listener>> listen(const udpproxy::UdpAddr& addr,
                                                   std::function<udpproxy::Stats()> figures, std::string_view engine,
                                                   const Limits& limits) {
  // Closes the socket on every way out but the daemon's start, which takes it.
  struct Socket {
    int fd = -1;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } socket;
  try {
    auto failure = [&addr](std::string_view reason) {
      return std::unexpected(udpproxy::Error{"listen tcp " + addr.String() + ": " + std::string(reason)});
    };
    std::unique_ptr<Listener> listener(new Listener);
    listener->server_ = std::make_unique<Listener::Server>();
    Listener::Server& server = *listener->server_;
    const auto library = mhd::calls();
    if (!library) return failure(library.error().empty() ? "no memory" : library.error());
    server.mhd = *library;
    server.figures = std::move(figures);
    server.engine = engine;
    server.text.reserve(udpproxy::metricsTextMost());
    sockaddr_storage bound{};
    const auto fd = listeningSocket(addr, bound);
    if (!fd) return failure(udpproxy::systemReason(fd.error()));
    socket.fd = *fd;
    if (::listen(socket.fd, limits.backlog) != 0) return failure(udpproxy::systemReason(errno));
    listener->address_ = udpproxy::addrString(reinterpret_cast<const sockaddr*>(&bound));
    listener->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                        : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
    errno = 0;
    server.daemon = server.mhd->start_daemon(
        flags, 0, nullptr, nullptr, onRequest, &server, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(socket.fd),
        MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.perAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemory,
        MHD_OPTION_END);
    if (server.daemon == nullptr)
      return failure(errno != 0 ? udpproxy::systemReason(errno) : "the HTTP server did not start");
    socket.fd = -1;
    return listener;
  } catch (const std::bad_alloc&) {
    // A text that needs no allocation of its own.
    return std::unexpected(udpproxy::Error{"no memory"});
  }
}

}  // namespace metrics
