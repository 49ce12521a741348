// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath's filters: attached at clsact ingress of the
// interfaces the relay's traffic crosses, and detached at its end.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace udpproxy {

// Where the program is attached, for each interface: what detaching it,
// or the guard after a crash, names.
struct Attachment {
  int ifindex = 0;
  uint32_t handle = 0;
  uint32_t priority = 0;
  // The id of the relay's program: a filter found at that handle and
  // priority is deleted only if it runs this one, as it may be another's.
  uint32_t program = 0;
  // The clsact qdisc was made by the relay, not found: it is the relay's to
  // remove once no filter is left on it.
  bool madeQdisc = false;
};

// A test's seam: the errno attaching to `ifindex` fails with, or 0.
using AttachFault = std::function<int(int ifindex)>;

// The filters of one relay, with the guard that detaches them if the
// relay dies.
class Attachments {
 public:
  // Attaches the program `prog` at each of `interfaces` that frames its
  // packets in Ethernet (or is loopback), which the program parses;
  // `refused` names the others and those that refused it, with why, or is
  // left empty. None where every interface refused, or no guard could be
  // had: the line the log tells.
  static std::expected<Attachments, std::string> attach(int prog, const std::set<int>& interfaces,
                                                        const AttachFault& fault, std::string& refused);
  Attachments(Attachments&& other) noexcept;
  Attachments& operator=(Attachments&&) = delete;
  Attachments(const Attachments&) = delete;
  // Detaches the filters that still run the relay's program, removes the
  // qdiscs it made where nothing is left on them, and ends the guard
  // without it acting.
  ~Attachments();

  std::size_t size() const { return attached_.size(); }
  // Whether the program is attached at `ifindex`.
  bool at(int ifindex) const;

 private:
  Attachments() = default;

  std::vector<Attachment> attached_;
  int guard_ = -1;     // the relay's end of the guard's socket pair
  int guardPid_ = -1;  // the guard, which detaches the filters if the relay dies
};

}  // namespace udpproxy
