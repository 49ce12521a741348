// SPDX-License-Identifier: Apache-2.0
// tarnwick: relays UDP datagrams from TARNWICK_PORT to TARNWICK_TARGET, and
// serves its figures on TARNWICK_METRICS when that is set. The launcher
// lives in cmd/http by the project's layout; HTTP is only its metrics'.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "metrics.h"
#include "store.h"
#include "udpproxy.h"

namespace {

std::atomic<udpproxy::Client*> relay{nullptr};

// Started with standard input, output or error closed, the relay's own
// sockets would take those numbers and its log lines would go into a socket.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: this one
    if (opened > 2) ::close(opened);
  }
}

// A log whose reader has gone (`tarnwick 2>&1 | head -1`) must not end the
// relay: its next write fails instead.
void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// SIGUSR1 asks for the stats line; the relay forms it on a loop.
void onStatsSignal(int) {
  if (auto* c = relay.load(std::memory_order_relaxed)) c->logStats();
}

void catchStatsSignal() {
  struct sigaction action {};
  action.sa_handler = onStatsSignal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
}

// SIGTERM, under systemd, stops the relay: main then hands its sessions
// over and ends the process as SIGTERM ends it.
void stopOnTerm(const sigset_t& term) {
  try {
    std::thread([term] {
      int signal = 0;
      while (::sigwait(&term, &signal) != 0) {
      }
      relay.load(std::memory_order_relaxed)->Stop();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait for it: SIGTERM ends the relay at once, as it does
    // outside systemd, on this thread, the one that lets it through.
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  }
}

// Under systemd (a unit of Type=notify): ready once the relay listens, and
// the figures in the unit's status. The sockets the last process left are
// taken back; the listening ones go to the store at once, so that even a
// crash keeps them, and the sessions once SIGTERM has stopped the relay.
// Without NOTIFY_SOCKET nothing is sent.
void notifySystemd(udpproxy::Options& options, const sigset_t& term) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  options.handedIn = store::handedIn();
  // A unit that says it keeps no descriptor gets none.
  if (store::keeps()) {
    options.release = store::release;
    options.keepListener = store::keepListener;
  }
  // Both are called on the thread that serves, once the relay is made and
  // its engine is known.
  options.onListening = [term](const udpproxy::UdpAddr&) {
    stopOnTerm(term);
    const std::string_view engine = relay.load(std::memory_order_relaxed)->engine();
    ::sd_notify(0, ("READY=1\nSTATUS=" + udpproxy::statusText({}, engine)).c_str());
  };
  options.onStatus = [](const udpproxy::Stats& s) {
    const std::string_view engine = relay.load(std::memory_order_relaxed)->engine();
    ::sd_notify(0, ("STATUS=" + udpproxy::statusText(s, engine)).c_str());
  };
}

// After the hand-over: the process ends as SIGTERM ends it.
[[noreturn]] void endAsTerminated(const sigset_t& term) {
  udpproxy::flushLog(std::chrono::seconds(1));
  ::signal(SIGTERM, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

// As a container's first process the relay would ignore SIGTERM and SIGINT:
// the kernel withholds their default action from a namespace's init. There
// it ends on them all the same, with the status a shell reports for them.
void endOnStopSignalsAsInit(bool term) {
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = [](int signal) { std::_Exit(128 + signal); };
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  if (term) ::sigaction(SIGTERM, &action, nullptr);
}

// The relay holds one descriptor per client, so take all the system allows.
// Failing that, it serves with what it has.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The one line of a fatal start-up failure, written before the process ends.
int fatal(std::string_view line) {
  udpproxy::logLine(line);
  udpproxy::flushLog(std::chrono::seconds(1));
  return 1;
}

}  // namespace

int main() {
  // Under systemd SIGTERM hands over before the process ends; it is held
  // back from every thread, those of the relay and the log's alike, for the
  // one that waits for it.
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  const bool underSystemd = std::getenv("NOTIFY_SOCKET") != nullptr;
  if (underSystemd) ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  endOnStopSignalsAsInit(!underSystemd);
  openMissingStandardDescriptors();
  ignoreBrokenPipes();
  raiseOpenFileLimit();
  const std::string_view target = env("TARNWICK_TARGET");
  if (target.empty()) return fatal("env TARNWICK_TARGET required");
  const std::string_view port = env("TARNWICK_PORT");
  if (port.empty()) return fatal("env TARNWICK_PORT required");
  udpproxy::Options options;
  // The in-kernel datapath, only when asked for: anything but 1, 0 or
  // nothing is a mistake, told as a bad address is.
  if (const std::string_view offload = env("TARNWICK_OFFLOAD"); offload == "1") {
    options.offload = true;
  } else if (!offload.empty() && offload != "0") {
    std::string line = "env TARNWICK_OFFLOAD ";
    line += offload;
    line += ": not 0 or 1";
    return fatal(line);
  }
  // What the target is told of each client: nothing unless asked, and
  // only in a form this build writes.
  if (const std::string_view told = env("TARNWICK_CLIENT_ADDRESS"); told == "proxy-v2") {
    options.clientAddress = udpproxy::ClientAddress::proxyV2;
  } else if (told == "transparent") {
    options.clientAddress = udpproxy::ClientAddress::transparent;
  } else if (!told.empty()) {
    std::string line = "env TARNWICK_CLIENT_ADDRESS ";
    line += told;
    line += ": not proxy-v2 or transparent";
    return fatal(line);
  }
  // How the loops wait and read: the relay's own choice unless one is named.
  if (const std::string_view engine = env("TARNWICK_ENGINE"); engine == "epoll") {
    options.engine = udpproxy::Engine::epoll;
  } else if (engine == "io_uring") {
    options.engine = udpproxy::Engine::ioUring;
  } else if (!engine.empty() && engine != "auto") {
    std::string line = "env TARNWICK_ENGINE ";
    line += engine;
    line += ": not auto, epoll or io_uring";
    return fatal(line);
  }
  notifySystemd(options, term);
  auto client = udpproxy::New(port, target, std::move(options));
  if (!client) return fatal(client.error().description);
  // The metrics listener, only when asked for, and after both addresses,
  // whose failures are told first.
  std::unique_ptr<metrics::Listener> scraped;
  if (const std::string_view at = env("TARNWICK_METRICS"); !at.empty()) {
    auto addr = udpproxy::resolveUdpAddr(at);
    if (!addr) return fatal(addr.error().description);
    auto listening = metrics::listen(
        *addr, [c = client->get()] { return c->stats(); }, (*client)->engine());
    if (!listening) return fatal(listening.error().description);
    scraped = std::move(*listening);
  }
  relay.store(client->get(), std::memory_order_relaxed);
  catchStatsSignal();
  udpproxy::logLine("tarnwick initialized");
  if (scraped) udpproxy::logLine("metrics listening on tcp " + scraped->address());
  if (auto served = (*client)->ListenAndServe(); !served) return fatal(served.error().description);
  if (!underSystemd) return 1;
  // Stopped by SIGTERM: the sessions wait for the next process, in one
  // socket of the store, which ends with the service when it is stopped.
  if (store::keeps()) {
    if (auto sessions = (*client)->handOver(); sessions) store::keepSessions(sessions->socket);
  }
  endAsTerminated(term);
}
