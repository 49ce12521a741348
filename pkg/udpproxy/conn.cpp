#include "conn.h"

#include <netinet/udp.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace udpproxy {
namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A wait for a datagram that the poller reports, without the re-arming that
// Asio's own waits do on every call (an epoll_ctl each). It is queued as a
// speculative operation whose first try, made as it is queued, declines; any
// later try comes from the poller reporting the socket readable.
// It relies on the epoll reactor registering every descriptor once, edge
// triggered, for reading.
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>);
template <typename Handler>
class DrainedWait : public asio::detail::reactor_op {
 public:
  explicit DrainedWait(Handler handler)
      : reactor_op(asio::error_code(), &perform, &complete), handler_(std::move(handler)) {}
  bool armed = false;

 private:
  static status perform(reactor_op* base) { return static_cast<DrainedWait*>(base)->armed ? done : not_done; }
  static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* op = static_cast<DrainedWait*>(base);
    Handler handler(std::move(op->handler_));
    const asio::error_code ec = op->ec_;
    delete op;
    if (owner) std::move(handler)(ec);  // not when the loop is being destroyed
  }

  Handler handler_;
};

// Completes a wait on a closed socket at once, through its executor.
template <typename Handler>
bool abortIfClosed(bool closed, Handler& handler, const asio::any_io_executor& fallback) {
  if (!closed) return false;
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_aborted); });
  return true;
}

// Runs a non-blocking send until a signal no longer interrupts it. Returns 0,
// EAGAIN when the socket has no room, or errno.
template <typename Send>
int sendResult(Send send) {
  for (;;) {
    if (send() >= 0) return 0;
    const int e = errno;
    if (e != EINTR) return e == EWOULDBLOCK ? EAGAIN : e;
  }
}

asio::ip::udp protocolOf(int family) { return family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(); }

}  // namespace

void SegmentControl::attach(msghdr& msg, std::size_t segment) {
  msg.msg_control = buf;
  msg.msg_controllen = sizeof buf;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

bool segmentsRefused(int error) {
  // EINVAL: a segment larger than the route's MTU or a kernel without
  // segmentation; EIO: a device or route (IPsec) that cannot segment.
  return error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT || error == EMSGSIZE;
}

std::expected<int, int> openUdpSocket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

UdpConn::~UdpConn() {
  // Once assigned, the descriptor belongs to socket_, which closes it.
  if (!socket_.is_open()) ::close(fd_);
}

std::error_code UdpConn::adopt(int family, const UdpAddr* remote) {
  remote_ = remote;
  std::error_code ec;
  socket_.assign(protocolOf(family), fd_, ec);
  // Marked non-blocking now, later calls on socket_ only read its state.
  if (!ec) socket_.non_blocking(true, ec);
  return ec;
}

std::string UdpConn::addrs() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  std::string text;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    text = addrString(reinterpret_cast<const sockaddr*>(&local));
  if (remote_) text += "->" + remote_->String();
  return text;
}

asio::awaitable<std::tuple<std::error_code>> UdpConn::wait(asio::socket_base::wait_type what) {
  // Not a coroutine itself: an idle socket's waiter should hold no frame
  // beyond its own.
  return asio::async_initiate<decltype(nothrow), void(std::error_code)>(
      [this](auto handler, asio::socket_base::wait_type w) {
        const std::lock_guard lock(mutex_);
        if (abortIfClosed(closed(), handler, socket_.get_executor())) return;
        socket_.async_wait(w, std::move(handler));
      },
      nothrow, what);
}

asio::awaitable<std::tuple<std::error_code>> UdpConn::waitDrained() {
  return asio::async_initiate<decltype(nothrow), void(std::error_code)>(
      [this](auto handler) {
        const std::lock_guard lock(mutex_);
        if (abortIfClosed(closed(), handler, socket_.get_executor())) return;
        auto& impl = socket_.implementation();
        auto& reactor =
            asio::use_service<asio::detail::reactor>(asio::query(socket_.get_executor(), asio::execution::context));
        auto* op = new DrainedWait<decltype(handler)>(std::move(handler));
        reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
        op->armed = true;
      },
      nothrow);
}

void UdpConn::close() {
  const std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_relaxed);
  std::error_code ec;
  socket_.cancel(ec);
}

int UdpConn::trySend(std::span<const std::byte> data, const sockaddr* to, socklen_t toLength) {
  if (closed()) return errClosed;
  return sendResult([&] { return ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, toLength); });
}

int UdpConn::trySendRun(std::span<const iovec> run) {
  if (closed()) return errClosed;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(run.data());
  msg.msg_iovlen = run.size();
  SegmentControl control;
  control.attach(msg, run.front().iov_len);
  return sendResult([&] { return ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

asio::awaitable<int> UdpConn::send(std::span<const std::byte> data, const sockaddr* to, socklen_t toLength) {
  for (;;) {
    const int e = trySend(data, to, toLength);
    if (e != EAGAIN) co_return e;
    // The buffer is full: wait for room without holding up anyone else.
    if (auto [ec] = co_await wait(asio::socket_base::wait_write); ec) co_return closed() ? errClosed : ec.value();
  }
}

}  // namespace udpproxy
