// SPDX-License-Identifier: Apache-2.0
// The opt-in in-kernel datapath's loader: the BPF program and its maps, the
// interfaces it is attached to, and each session's entries in its map.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "addr.h"
#include "attach.h"
#include "clock.h"
#include "offload_maps.h"
#include "stats.h"

struct offload;

namespace udpproxy {

class Session;

class Offload {
 public:
  // Loads the program, and attaches it at the clsact ingress of loopback and
  // of the interfaces that the relay's clients and target reach it through
  // (every interface that is up, for a wildcard `laddr`). Returns the one
  // line the log tells, and nothing, where the kernel, the capabilities or
  // every interface refuse; `told` names the interfaces that refused where
  // others took it, with why, or is left empty.
  static std::expected<std::unique_ptr<Offload>, std::string> start(const UdpAddr& laddr, uint16_t port,
                                                                    const UdpAddr& raddr, const AttachFault& fault,
                                                                    std::string& told);
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;
  // Detaches the program; its maps go with it.
  ~Offload();

  // Enters a session in the map, both ways, or moves it to where its client
  // sends now; a session the program cannot relay (families that differ, a
  // destination of no address) is left to the sockets. Under the session
  // table's lock, so that an entry never outlives its session.
  void install(Session& session);
  // Takes a session's entries out of the map.
  void remove(const Session& session);
  // Stamps each session with what the kernel relayed for it since the last
  // look, on the relay's `clock`. False when it could not look, for the
  // sweep to wait.
  bool refresh(Clock clock);
  // The same for room to be made, from any loop: at most once `every`, and
  // not at all while another look is under way, whose stamps will do.
  void refreshIfOlder(Clock clock, int64_t every);
  // Adds the kernel's counts into the figures.
  void addTo(Stats& s) const;
  // How many interfaces it is attached to.
  std::size_t attached() const { return attached_ ? attached_->size() : 0; }

 private:
  Offload(offload* skeleton, UdpAddr laddr, uint16_t port, UdpAddr raddr);
  // One look at every stamp, under looking_.
  bool look(Clock clock);

  struct Entry {
    OffloadFlow toTarget;
    OffloadFlow toClient;
    // The latest kernel stamps of each direction the session was given.
    uint64_t seenToTarget = 0;
    uint64_t seenToClient = 0;
  };

  offload* skel_;
  int flows_;
  int counts_;
  const UdpAddr laddr_;
  const uint16_t port_;
  const UdpAddr raddr_;
  std::optional<Attachments> attached_;
  std::mutex mutex_;  // guards entries_
  // Held for a whole look at the map: guards keys_, values_ and looked_.
  std::mutex looking_;
  int64_t looked_ = 0;  // when the last look began, on the relay's clock
  std::unordered_map<Session*, Entry> entries_;
  std::vector<OffloadFlow> keys_;
  std::vector<OffloadRewrite> values_;
};

}  // namespace udpproxy
