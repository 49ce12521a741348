// SPDX-License-Identifier: Apache-2.0
// Datagrams waiting for room in a full socket.
#include "sendqueue.h"

#include <algorithm>
#include <new>

namespace udpproxy {

std::size_t SendQueue::peek(std::size_t n, Waiting** out) const {
  n = std::min(n, size());
  for (std::size_t i = 0; i < n; ++i) out[i] = &(*waiting_)[i];
  return n;
}

bool SendQueue::push(Waiting w) noexcept {
  if (size() >= bound) return false;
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
  // An empty queue gives its memory back: a socket full once may not be
  // again for a long time.
  if (empty()) waiting_.reset();
}

std::size_t SendQueue::clear() noexcept {
  const std::size_t n = size();
  waiting_.reset();
  return n;
}

}  // namespace udpproxy
