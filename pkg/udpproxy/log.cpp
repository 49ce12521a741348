#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace udpproxy {
namespace {

std::mutex logMutex;

void appendEscaped(std::string& line, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      line.append("\\x");
      line.push_back(hex[u >> 4]);
      line.push_back(hex[u & 0xf]);
    } else {
      line.push_back(c);
    }
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line.append(stamp, n);
  appendEscaped(line, message);
  line.push_back('\n');

  const std::lock_guard lock(logMutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to report it
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

uint64_t logDropped() { return 0; }

}  // namespace udpproxy
