// SPDX-License-Identifier: Apache-2.0
// A loop's messages for its ring.
#include "ringsend.h"

#include <new>

namespace udpproxy {

// Builds a fixed pool of message slots threaded on an intrusive free list; make fills that list
// through give, which also drops a slot's datagrams before it can be taken again.
std::unique_ptr<RingSends> RingSends::make() {
  std::unique_ptr<RingSends> r(new (std::nothrow) RingSends);
  if (!r) return r;
  r->slots_.reset(new (std::nothrow) RingSend[slots]);
  if (!r->slots_) return nullptr;
  for (std::size_t i = 0; i < slots; ++i) r->give(r->slots_[i]);
  return r;
}

void RingSends::give(RingSend& s) noexcept {
  for (std::size_t i = 0; i < s.count; ++i) s.bufs[i] = {};
  s.count = 0;
  s.sender = nullptr;
  s.next = free_;
  free_ = &s;
}

}  // namespace udpproxy
