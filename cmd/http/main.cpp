// tarnwick: relays UDP datagrams from TARNWICK_PORT to TARNWICK_TARGET.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "log.h"
#include "udpproxy.h"

namespace {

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
  openMissingStandardDescriptors();
  ignoreBrokenPipes();
  raiseOpenFileLimit();
  const std::string_view target = env("TARNWICK_TARGET");
  if (target.empty()) return fatal("env TARNWICK_TARGET required");
  const std::string_view port = env("TARNWICK_PORT");
  if (port.empty()) return fatal("env TARNWICK_PORT required");
  auto client = udpproxy::New(port, target);
  if (!client) return fatal(client.error().description);
  udpproxy::logLine("tarnwick initialized");
  if (auto served = (*client)->ListenAndServe(); !served) return fatal(served.error().description);
  udpproxy::flushLog(std::chrono::seconds(1));
  return 1;
}
