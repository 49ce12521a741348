// SPDX-License-Identifier: Apache-2.0
#include "error.h"

#include <cstring>

namespace udpproxy {

std::string systemReason(int code) {
  if (code == errClosed) return "use of closed network connection";
  char buf[128];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  return ::strerror_r(code, buf, sizeof buf);
}

Error socketError(std::string_view op, std::string_view addrs, int code) {
  std::string d;
  d.reserve(op.size() + addrs.size() + 64);
  d.append(op).append(" udp ").append(addrs).append(": ").append(systemReason(code));
  return Error{std::move(d)};
}

}  // namespace udpproxy
