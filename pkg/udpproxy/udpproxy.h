// The relay: listens on one UDP address and relays every datagram to one
// target, through an upstream socket of its own for each client.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addr.h"
#include "conn.h"
#include "error.h"
#include "session.h"

namespace udpproxy {

struct Options {
  // How often idle sessions are swept, and how long a session may go
  // without a datagram in either direction before a sweep removes it.
  std::chrono::nanoseconds sweepInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(300);
  // Threads serving the event loop; 0 means one per core the process may
  // run on.
  unsigned threads = 0;
  // How long a thread keeps polling for work after it last had some,
  // before it sleeps. An idle relay sleeps; a busy one is not woken for
  // every datagram.
  std::chrono::nanoseconds spin = std::chrono::microseconds(30);
  // Called once the listening socket is open, with its bound address.
  std::function<void(const UdpAddr&)> onListening;
};

// Session keys are looked up by the text form of the client's address,
// formed on the stack; only an insertion makes a string of it.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One event loop and the thread that runs it.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // The socket on the listening address that loops 1 and up read (loop 0
  // reads the client's own), and the loop's replies to clients; set once the
  // listening sockets are open.
  std::unique_ptr<UdpConn> sharedConn;
  std::unique_ptr<ReplyBatch> replies;
};

class Client {
 public:
  Client(UdpAddr laddr, UdpAddr raddr, Options options, std::vector<std::unique_ptr<Loop>> loops);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Opens the listening socket and serves until the process ends. Returns
  // only the failure to open the socket, or nothing after Stop().
  Result<void> ListenAndServe();

  // Ends ListenAndServe for a program that embeds the relay, such as a test;
  // the relay itself never stops.
  void Stop();

 private:
  asio::awaitable<void> serve(Loop& loop);
  asio::awaitable<void> pruneSessions();
  std::shared_ptr<Session> sessionFor(const sockaddr* caddr, socklen_t caddrLength, Loop& loop);
  void sweep(int64_t now);
  UdpConn& listenerOf(Loop& loop) { return loop.sharedConn ? *loop.sharedConn : *proxyConn; }

  // Every loop runs a receive loop on a socket of its own and serves the
  // sessions of the clients that reach it; loop 0 also runs the pruner. The
  // loops outlive every socket and task.
  std::vector<std::unique_ptr<Loop>> loops_;
  Options options_;

 public:
  const UdpAddr laddr;
  const UdpAddr raddr;

 private:
  std::unique_ptr<UdpConn> proxyConn;  // bound first; loop 0 reads it
  std::shared_mutex mutex;             // guards sessions
  std::unordered_map<std::string, std::shared_ptr<Session>, KeyHash, std::equal_to<>> sessions;
};

// Resolves the listening address `port` and then the target address `target`;
// opens no socket.
Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target, Options options = {});

}  // namespace udpproxy
