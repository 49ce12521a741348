// SPDX-License-Identifier: Apache-2.0
// The opt-in in-kernel datapath's loader: the BPF program and its maps, the
// interfaces it is attached to, and each session's entries in its map.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "addr.h"
#include "attach.h"
#include "clock.h"
#include "offload_maps.h"
#include "stats.h"

struct offload;

namespace udpproxy {

class Routes;
class Session;

// What the relay gives the loader besides its addresses.
struct OffloadSettings {
  AttachFault fault;                      // a test's: the errno attaching to an interface fails with
  Clock clock = nullptr;                  // the relay's, that sessions' activity is told on
  std::function<void()> onLook;           // called after each look at the kernel's stamps
  std::function<void()> onEntered;        // called once a session's ways are decided, for a test
  std::chrono::milliseconds routesEvery;  // how often every session's routes are asked again
};

// The table's sessions as the kernel relays them. It follows the table's
// events, each session named by its id: a session entered is looked at on
// a thread of the loader's own (the routes to both ends, the interfaces),
// off every loop, and each way of it that the kernel can relay exactly as
// the sockets would is put in the map; the rest stays the sockets'. An
// entry never outlives its session: it goes when the session leaves the
// table, before the session's socket and port are given back.
class Offload {
 public:
  // Loads the program, and attaches it at the clsact ingress of loopback and
  // of the interfaces that the relay's clients and target reach it through
  // (every interface that is up, for a wildcard `laddr`). Returns the one
  // line the log tells, and nothing, where the kernel, the capabilities or
  // every interface refuse; `told` names the interfaces that refused where
  // others took it, with why, or is left empty.
  static std::expected<std::unique_ptr<Offload>, std::string> start(const UdpAddr& laddr, uint16_t port,
                                                                    const UdpAddr& raddr,
                                                                    const OffloadSettings& settings, std::string& told);
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;
  // Ends its thread and detaches the program; its maps go with it.
  ~Offload();

  // A session entered in the table, or one whose client sends to another
  // destination now (`moved`), whose ways in the map go at once: looked at
  // anew. Under the table's lock; a session entered costs no system call
  // there.
  void entered(Session& session, bool moved = false);
  // A session taken out of the table: its entries go now, before its socket
  // is closed. Needs no memory.
  void left(const Session& session);
  // Stamps each session with what the kernel relayed for it since the last
  // look, on the relay's clock. False when it could not look, for the
  // sweep to wait.
  bool refresh();
  // Returns once every session entered so far has been looked at, or a
  // second has gone by.
  void settle();
  // Adds the kernel's counts into the figures.
  void addTo(Stats& s) const;
  // How many interfaces it is attached to.
  std::size_t attached() const { return attached_ ? attached_->size() : 0; }

 private:
  Offload(offload* skeleton, UdpAddr laddr, uint16_t port, UdpAddr raddr, const OffloadSettings& settings);

  // Why a way of a session is left to the sockets; each told once.
  enum Why : unsigned {
    addresses = 1,   // families that differ, a link-local or unspecified end
    martian = 2,     // a local address reached from another interface
    unattached = 4,  // an interface the program is not attached at
    noRoute = 8,     // no unicast or local route to an end
    noRoom = 16,     // the map or the memory is full
  };

  // One direction's entry, as the loader put it in the map.
  struct Way {
    OffloadFlow key{};       // the flow as it arrives
    OffloadRewrite value{};  // what it becomes
    bool inMap = false;      // put in the map, and not taken out since
    uint64_t seen = 0;       // the latest kernel stamp given to the session
  };
  struct Entry {
    Session* session;
    uint64_t version = 0;  // moved on by each look that is asked for
    Way toTarget, toClient;
    bool declined = false;  // counted in kernel_declined
  };

  // The loader's thread: sessions to look at, and a look at the stamps
  // every second, so that room is made by what the kernel relayed a second
  // ago at most, and no loop reads the map.
  void work();
  // Whether the loader is being ended.
  bool stopping();
  // The watcher's thread: tells the loader of changes read on `changes`,
  // until stop_ is written.
  void watchRoutes(int changes);
  // Puts the ways of session `id` that the kernel can relay in the map, and
  // takes out those it no longer can; `again` for a session looked at
  // before, whose refusals were counted then.
  void install(uint64_t id, Routes& routes, bool again);
  // Takes a way out of the map, if it is still the session's own there.
  void takeOut(Way& way, uint64_t id);
  // One look at every stamp, under looking_.
  bool look();
  // Counts a session left to the sockets, wholly or one way, and tells why
  // the first time for each reason.
  void decline(unsigned why, int ifindex);

  offload* skel_;
  int flows_;
  int counts_;
  const UdpAddr laddr_;
  const uint16_t port_;
  const UdpAddr raddr_;
  const Clock clock_;
  const std::function<void()> onLook_;
  const std::function<void()> onEntered_;
  const std::chrono::milliseconds routesEvery_;
  // The TTL or hop limit the system gives the relay's sockets, toward the
  // target and toward the clients.
  uint8_t hopsToTarget_ = 64;
  uint8_t hopsToClients_ = 64;
  bool noPathMtuDiscovery_ = false;  // net.ipv4.ip_no_pmtu_disc: no DF
  std::optional<Attachments> attached_;

  std::mutex mutex_;  // guards entries_, pending_, stopping_, installing_, routesChanged_ and the map's writes
  std::condition_variable wake_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::vector<uint64_t> pending_;  // sessions to look at, by id
  bool stopping_ = false;
  bool routesChanged_ = false;       // the system told of a change since the last pass
  bool installing_ = false;          // ids taken from pending_ not yet looked at
  std::condition_variable settled_;  // told when both are done

  std::atomic<uint64_t> declined_{0};
  std::atomic<unsigned> told_{0};

  // Held for a whole look at the map: guards keys_ and values_.
  std::mutex looking_;
  std::vector<OffloadFlow> keys_;
  std::vector<OffloadRewrite> values_;

  int changes_ = -1;  // netlink, of the host's links, addresses and routes
  int stop_ = -1;     // an eventfd that ends the watcher
  // Last: they start once everything they read is made.
  std::thread worker_;
  std::thread watcher_;
};

}  // namespace udpproxy
