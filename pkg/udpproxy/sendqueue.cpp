// SPDX-License-Identifier: Apache-2.0
// Datagrams waiting for room in a full socket.
#include "sendqueue.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace udpproxy {

std::size_t SendQueue::peek(std::size_t n, Waiting** out) const {
  n = std::min(n, size());
  for (std::size_t i = 0; i < n; ++i) out[i] = &(*waiting_)[i];
  return n;
}

namespace {

bool samePeer(const SendQueue::Waiting& a, const SendQueue::Waiting& b) {
  return a.toLength == b.toLength && std::memcmp(&a.to, &b.to, a.toLength) == 0;
}

std::size_t peerHash(const SendQueue::Waiting& w) {
  std::size_t h = 1469598103934665603u;
  const auto* p = reinterpret_cast<const unsigned char*>(&w.to);
  for (socklen_t i = 0; i < w.toLength; ++i) h = (h ^ p[i]) * 1099511628211u;
  return h;
}

}  // namespace

bool SendQueue::evictForFairness(const Waiting& w) noexcept {
  // Each peer's count, in a table on the stack with twice the room the
  // queue has entries: one pass over what waits, no allocation.
  struct Slot {
    const Waiting* peer = nullptr;
    std::size_t count = 0;
  };
  constexpr std::size_t slots = 2 * bound;
  std::array<Slot, slots> table{};
  auto slotOf = [&](const Waiting& x) -> Slot& {
    std::size_t i = peerHash(x) % slots;
    while (table[i].peer && !samePeer(*table[i].peer, x)) i = (i + 1) % slots;
    if (!table[i].peer) table[i].peer = &x;
    return table[i];
  };
  const Slot* heaviest = nullptr;
  for (const Waiting& x : *waiting_) {
    Slot& slot = slotOf(x);
    ++slot.count;
    if (!heaviest || slot.count > heaviest->count) heaviest = &slot;
  }
  const std::size_t own = slotOf(w).count + 1;
  if (!heaviest || heaviest->count <= own) return false;
  // The heaviest peer's latest datagram goes: its earlier ones keep their
  // order and their place.
  const Waiting* peer = heaviest->peer;
  for (auto it = waiting_->end(); it != waiting_->begin();) {
    --it;
    if (samePeer(*it, *peer)) {
      waiting_->erase(it);
      return true;
    }
  }
  return false;
}

bool SendQueue::push(Waiting w, bool& evicted) noexcept {
  evicted = false;
  if (size() >= bound) {
    if (w.toLength == 0 || !evictForFairness(w)) return false;
    evicted = true;
  }
  try {
    if (!waiting_) waiting_ = std::make_unique<std::deque<Waiting>>();
    waiting_->push_back(std::move(w));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void SendQueue::pop(std::size_t n) {
  for (; n != 0 && !empty(); --n) waiting_->pop_front();
}

std::size_t SendQueue::clear() noexcept {
  const std::size_t n = size();
  waiting_.reset();
  return n;
}

}  // namespace udpproxy
