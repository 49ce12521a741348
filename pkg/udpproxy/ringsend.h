// SPDX-License-Identifier: Apache-2.0
// The sends a loop's ring has under way: each message's datagrams, their
// headers and the memory the kernel reads them from, kept until it says
// what became of them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "datagram.h"
#include "proxyheader.h"
#include "segments.h"

namespace udpproxy {

class Sender;

// One message on a ring: a datagram, or a run of them in one segmented
// send, to a connected socket.
struct RingSend {
  // Datagrams of one message at most; a longer run is sent at once.
  static constexpr std::size_t most = 16;

  Sender* sender = nullptr;
  RingSend* next = nullptr;  // among the free ones
  msghdr msg{};
  std::array<iovec, 2 * most> iovs{};
  SendControl control;
  std::array<Datagram, most> bufs{};
  std::array<std::array<std::byte, maxProxyHeader>, most> prefixes{};
  std::array<uint8_t, most> prefixLengths{};
  std::size_t count = 0;
};

// A loop's messages for its ring, made at the start: a send finds one or
// goes at once.
class RingSends {
 public:
  static constexpr std::size_t slots = 256;

  // Empty when memory for them is short: every send then goes at once.
  static std::unique_ptr<RingSends> make();
  RingSends(const RingSends&) = delete;
  RingSends& operator=(const RingSends&) = delete;

  RingSend* take() noexcept {
    RingSend* s = free_;
    if (s != nullptr) free_ = s->next;
    return s;
  }
  // Back among the free ones, its datagrams gone.
  void give(RingSend& s) noexcept;

 private:
  RingSends() = default;
  std::unique_ptr<RingSend[]> slots_;
  RingSend* free_ = nullptr;
};

}  // namespace udpproxy
