// SPDX-License-Identifier: Apache-2.0
// Sending runs of datagrams.
#include "sender.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "loop.h"
#include "ringsend.h"
#include "segments.h"

namespace udpproxy {
namespace {

constexpr int sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

}  // namespace

void Sender::send(std::span<const Outgoing> out, Loop& from) {
  // Behind what already waits, in order.
  if (&from == &owner_ && !waiting_.empty()) {
    writable();
    if (!waiting_.empty()) return park(out, from);
  }
  const std::size_t done = transmit(out, from);
  if (done < out.size()) park(out.subspan(done), from);
}

std::size_t Sender::transmit(std::span<const Outgoing> out, Loop& from) {
  auto& counters = from.counters;
  if (socket_.closed()) {
    // A session closed while another loop still held it: one line for all.
    if (flow_.logged) socket_.logError("write", errClosed);
    (counters.*flow_.dropped).add(out.size());
    return out.size();
  }
  // A connected socket of this loop's own sends by the ring, with the
  // round's other sends; what the ring cannot take goes at once, after
  // what it took.
  std::size_t done = 0;
  if (&from == &owner_ && owner_.ringSends && owner_.ringTakes() && out[0].to == nullptr && out[0].from == nullptr) {
    done = queue(out);
    if (done == out.size()) return done;
    owner_.ring->submit();
  }
  std::array<mmsghdr, maxBatch> msgs;
  // A prefix and a payload each, at most, for every datagram.
  std::array<iovec, 2 * maxBatch> iovs;
  std::array<SendControl, maxBatch> controls;
  std::array<std::size_t, maxBatch> datagrams;  // of each message
  while (done < out.size()) {
    // The messages from out[done] on: datagrams side by side to one peer go
    // as one, split into datagrams again by the system, while the socket
    // takes that. Each segment is a prefix and its payload, so a run is of
    // sizes on the wire.
    const bool segmenting = segments_.load(std::memory_order_relaxed);
    std::size_t m = 0, v = 0;
    for (std::size_t k = done; k < out.size() && k - done < maxBatch; ++m) {
      const Outgoing& first = out[k];
      SegmentRun run(first.wireSize());
      std::size_t j = k + 1;
      while (segmenting && j < out.size() && out[j].to == first.to && run.add(out[j].wireSize())) ++j;
      msghdr& h = msgs[m].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(first.to);
      h.msg_namelen = first.toLength;
      h.msg_iov = &iovs[v];
      for (std::size_t i = k; i < j; ++i) {
        if (out[i].prefixLength != 0) iovs[v++] = {const_cast<std::byte*>(out[i].prefix), out[i].prefixLength};
        iovs[v++] = {out[i].buf->data.get(), out[i].buf->size};
      }
      h.msg_iovlen = static_cast<std::size_t>(&iovs[v] - h.msg_iov);
      datagrams[m] = j - k;
      controls[m].attach(h, j - k > 1 ? first.wireSize() : 0, first.from);
      k = j;
    }
    int r;
    if (m == 1) {
      r = static_cast<int>(
          retryInterrupted([&] { return from.sys.sendmsg(socket_.fd(), &msgs[0].msg_hdr, sendFlags); }));
      if (r >= 0) r = 1;  // a datagram of no bytes went too
    } else {
      r = retryInterrupted([&] { return from.sys.sendmmsg(socket_.fd(), msgs.data(), m, sendFlags); });
    }
    if (r > 0) {
      const std::size_t before = done;
      for (int i = 0; i < r; ++i) done += datagrams[i];
      // The clients' bytes alone: a prefix is the relay's own.
      std::size_t bytes = 0;
      for (std::size_t i = before; i < done; ++i) bytes += out[i].buf->size;
      (counters.*flow_.sent).add(done - before);
      (counters.*flow_.bytes).add(bytes);
      continue;
    }
    const int e = r == 0 ? EAGAIN : -r;
    if (e == EAGAIN) return done;
    if (datagrams[0] > 1 && segmentsRefused(e)) {
      // This socket or its route cannot segment: its datagrams go one by
      // one from now on, these ones too.
      segments_.store(false, std::memory_order_relaxed);
      continue;
    }
    // A failed send costs its first datagram, as if each had gone alone; the
    // rest go again.
    if (flow_.logged) socket_.logError("write", e);
    (counters.*flow_.dropped).add();
    ++done;
  }
  return done;
}

std::size_t Sender::queue(std::span<const Outgoing> out) {
  const bool segmenting = segments_.load(std::memory_order_relaxed);
  std::size_t done = 0;
  while (done < out.size()) {
    SegmentRun run(out[done].wireSize());
    std::size_t j = done + 1;
    while (segmenting && j < out.size() && j - done < RingSend::most && run.add(out[j].wireSize())) ++j;
    RingSend* m = owner_.ringSends->take();
    if (m == nullptr) return done;
    m->sender = this;
    m->count = j - done;
    std::size_t v = 0;
    for (std::size_t i = done; i < j; ++i) {
      const std::size_t k = i - done;
      // The header is copied: what it was made from goes with the round.
      m->prefixLengths[k] = static_cast<uint8_t>(std::min(out[i].prefixLength, m->prefixes[k].size()));
      if (m->prefixLengths[k] != 0) {
        std::memcpy(m->prefixes[k].data(), out[i].prefix, m->prefixLengths[k]);
        m->iovs[v++] = {m->prefixes[k].data(), m->prefixLengths[k]};
      }
      m->bufs[k] = std::move(*out[i].buf);
      m->iovs[v++] = {m->bufs[k].data.get(), m->bufs[k].size};
    }
    m->msg = {};
    m->msg.msg_iov = m->iovs.data();
    m->msg.msg_iovlen = v;
    m->control.attach(m->msg, m->count > 1 ? out[done].wireSize() : 0, nullptr);
    done = j;
    // One the seam fails, or the ring has no room for, fails as a send at
    // once would.
    ++onRing_;
    if (const int e = owner_.sys.ringSend(socket_.fd(), &m->msg); e < 0) {
      sentByRing(*m, e);
    } else if (!owner_.ring->send(socket_.fd(), &m->msg, reinterpret_cast<uint64_t>(m))) {
      sentByRing(*m, -ENOBUFS);
    }
  }
  return done;
}

void Sender::sentByRing(RingSend& m, int result) {
  --onRing_;
  auto& counters = owner_.counters;
  const std::size_t n = m.count;
  if (result >= 0) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += m.bufs[i].size;
    (counters.*flow_.sent).add(n);
    (counters.*flow_.bytes).add(bytes);
    return owner_.ringSends->give(m);
  }
  if (socket_.closed()) {
    (counters.*flow_.dropped).add(n);
    return owner_.ringSends->give(m);
  }
  std::array<Outgoing, RingSend::most> again;
  for (std::size_t i = 0; i < n; ++i)
    again[i] = {&m.bufs[i], nullptr, 0, nullptr, m.prefixes[i].data(), m.prefixLengths[i]};
  const int e = -result;
  std::span<const Outgoing> rest(again.data(), n);
  if (e == EAGAIN) {
    // It waits for room with the rest, in the order they come back.
    park(rest, owner_);
  } else {
    if (n > 1 && segmentsRefused(e)) {
      segments_.store(false, std::memory_order_relaxed);
    } else {
      if (flow_.logged) socket_.logError("write", e);
      (counters.*flow_.dropped).add();
      rest = rest.subspan(1);
    }
    if (!rest.empty()) send(rest, owner_);
  }
  owner_.ringSends->give(m);
}

void Sender::park(std::span<const Outgoing> out, Loop& from) {
  const bool first = waiting_.empty();
  for (const Outgoing& o : out) {
    // Another loop's datagram cannot wait in this loop's queue; a socket
    // full for one loop is likely full for the other too.
    SendQueue::Waiting w{std::move(*o.buf), {}, o.toLength, o.from ? *o.from : LocalAddr{}, {}, 0};
    if (o.to) std::memcpy(&w.to, o.to, std::min<std::size_t>(o.toLength, sizeof w.to));
    // Its prefix is copied with it: what it was made from may be gone, or
    // have moved, by the time there is room.
    w.prefixLength = static_cast<uint8_t>(std::min(o.prefixLength, w.prefix.size()));
    if (w.prefixLength != 0) std::memcpy(w.prefix.data(), o.prefix, w.prefixLength);
    bool evicted = false;
    if (&from != &owner_ || !waiting_.push(std::move(w), evicted) || evicted) (from.counters.*flow_.dropped).add();
  }
  if (first && !waiting_.empty()) owner_.rewatch(socket_.fd(), token_, true);
}

void Sender::writable() {
  while (!waiting_.empty()) {
    std::array<SendQueue::Waiting*, maxBatch> w;
    std::array<Outgoing, maxBatch> out;
    const std::size_t n = waiting_.peek(maxBatch, w.data());
    for (std::size_t i = 0; i < n; ++i)
      out[i] = {&w[i]->buf,          w[i]->toLength != 0 ? &w[i]->to.sa : nullptr,
                w[i]->toLength,      &w[i]->from,
                w[i]->prefix.data(), w[i]->prefixLength};
    const std::size_t done = transmit(std::span(out.data(), n), owner_);
    waiting_.pop(done);
    if (done < n) return;  // full again
  }
  owner_.rewatch(socket_.fd(), token_, false);
}

}  // namespace udpproxy
