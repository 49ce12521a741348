// SPDX-License-Identifier: Apache-2.0
// Fuzzes the address-text parser and the text form of socket addresses: no
// input may crash them, and an address must read back as itself from its
// own text form.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "addr.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The text form of any socket address parses back to the same address.
void keyRoundTrip(const uint8_t* data, size_t size) {
  sockaddr_storage ss{};
  if (size < 1) return;
  if (data[0] & 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(reinterpret_cast<char*>(a) + 2, data + 1, std::min(size - 1, sizeof(sockaddr_in6) - 2));
    a->sin6_flowinfo = 0;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(reinterpret_cast<char*>(a) + 2, data + 1, std::min(size - 1, sizeof(sockaddr_in) - 2));
  }
  char buf[udpproxy::maxAddrText];
  const std::string_view key = udpproxy::formatAddr(reinterpret_cast<sockaddr*>(&ss), buf);
  check(!key.empty() && key.size() < sizeof buf);
  auto parsed = udpproxy::parseUdpAddr(key);
  check(parsed && parsed->addr);
  const auto* original = reinterpret_cast<const sockaddr*>(&ss);
  const auto* mapped = reinterpret_cast<const sockaddr_in6*>(&ss);
  // A mapped IPv4 address is written, and read back, as plain IPv4.
  if (ss.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&mapped->sin6_addr)) {
    check(parsed->addr->family() == AF_INET && parsed->addr->port() == ntohs(mapped->sin6_port));
    return;
  }
  check(udpproxy::sameAddress(parsed->addr->sa(), original));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Names are left to the resolver, which this does not call.
  if (auto parsed = udpproxy::parseUdpAddr(text); parsed) {
    if (parsed->addr) {
      // A literal reads back as itself from its text form.
      const std::string form = parsed->addr->String();
      auto again = udpproxy::parseUdpAddr(form);
      check(again && again->addr && again->addr->String() == form);
      if (parsed->addr->hasIp) check(udpproxy::sameAddress(again->addr->sa(), parsed->addr->sa()));
    } else {
      check(!parsed->host.empty());
    }
  } else {
    check(!parsed.error().description.empty());
  }
  keyRoundTrip(data, size);
  return 0;
}
