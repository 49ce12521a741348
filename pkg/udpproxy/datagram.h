// SPDX-License-Identifier: Apache-2.0
// One received datagram: a buffer of its own, holding exactly the bytes
// received.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace udpproxy {

struct Datagram {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;

  // Not zeroed: the receive writes every byte that is kept. Empty (no data)
  // when memory is short, which costs the datagram it was for and nothing
  // more.
  static Datagram allocate(std::size_t capacity) {
    return Datagram{std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[capacity])};
  }
  explicit operator bool() const { return data != nullptr; }
  std::span<const std::byte> bytes() const { return {data.get(), size}; }
};

}  // namespace udpproxy
