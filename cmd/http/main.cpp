// tarnwick: relays UDP datagrams from TARNWICK_PORT to TARNWICK_TARGET.
#include <sys/resource.h>

#include <cstdlib>
#include <string_view>

#include "log.h"
#include "udpproxy.h"

namespace {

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

}  // namespace

int main() {
  raiseOpenFileLimit();
  const std::string_view target = env("TARNWICK_TARGET");
  if (target.empty()) {
    udpproxy::logLine("env TARNWICK_TARGET required");
    return 1;
  }
  const std::string_view port = env("TARNWICK_PORT");
  if (port.empty()) {
    udpproxy::logLine("env TARNWICK_PORT required");
    return 1;
  }
  auto client = udpproxy::New(port, target);
  if (!client) {
    udpproxy::logLine(client.error().description);
    return 1;
  }
  udpproxy::logLine("tarnwick initialized");
  if (auto served = (*client)->ListenAndServe(); !served) udpproxy::logLine(served.error().description);
  return 1;
}
