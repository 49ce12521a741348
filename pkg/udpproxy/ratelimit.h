// SPDX-License-Identifier: Apache-2.0
// A bound on how often something is told: a few times in each second.
#pragma once

#include <cstdint>

namespace udpproxy {

// For one thread: no lock, no memory.
class RateLimit {
 public:
  explicit RateLimit(unsigned perSecond = 10) : most_(perSecond) {}
  // Whether one more may be told at `now` (nanoseconds on the relay's
  // clock).
  bool allows(int64_t now) {
    if (!started_ || now < since_ || now - since_ >= second) {
      started_ = true;
      since_ = now;
      told_ = 0;
    }
    if (told_ == most_) return false;
    ++told_;
    return true;
  }

 private:
  static constexpr int64_t second = 1'000'000'000;
  unsigned most_;
  unsigned told_ = 0;
  int64_t since_ = 0;
  bool started_ = false;
};

}  // namespace udpproxy
