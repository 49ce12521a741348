// SPDX-License-Identifier: Apache-2.0
// Datagrams waiting for room in a full socket.
#include "sendqueue.h"

#include <cerrno>
#include <new>

#include "loop.h"
#include "segments.h"

namespace udpproxy {

bool SendQueue::push(Waiting w) {
  if (size() >= bound) return false;
  const bool first = !blocked();
  try {
    if (!waiting_) waiting_ = std::make_unique<std::deque<Waiting>>();
    waiting_->push_back(std::move(w));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (first) loop_.rewatch(socket_.fd(), token_, true);
  return true;
}

void SendQueue::stopWatching() { loop_.rewatch(socket_.fd(), token_, false); }

int SendQueue::sendFirst(std::size_t& sent) {
  auto& w = waiting_->front();
  iovec iov{w.buf.data.get(), w.buf.size};
  msghdr msg{};
  if (w.toLength != 0) {
    msg.msg_name = &w.to;
    msg.msg_namelen = w.toLength;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  SendControl control;
  control.attach(msg, 0, w.from);
  const int e = socket_.send(loop_.sys, msg);
  if (e == EAGAIN) return e;
  sent = w.buf.size;
  waiting_->pop_front();
  return e;
}

std::size_t SendQueue::clear() {
  const std::size_t n = size();
  waiting_.reset();
  return n;
}

}  // namespace udpproxy
