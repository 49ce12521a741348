// SPDX-License-Identifier: Apache-2.0
// Test namespaces through iproute2 and setns.
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace testing_support {
namespace {

// True only for exit status 0; a command that could not be started counts as failed as well.
bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string netnsMissing() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!shell("command -v ip")) return "ip (iproute2) is not installed";
  return "";
}

// The process id keeps runs at the same time apart: "a" in process 42 becomes "tw-a-42". On any
// failure fd_ is left at -1, which ok() reports.
Netns::Netns(const std::string& name) : name_("tw-" + name + "-" + std::to_string(::getpid())) {
  shell("ip netns del " + name_);  // one a killed run left
  if (!shell("ip netns add " + name_)) return;
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0 && !ip("link set lo up")) {
    ::close(fd_);
    fd_ = -1;
  }
}

Netns::~Netns() {
  if (fd_ >= 0) ::close(fd_);
  shell("ip netns del " + name_);
}

bool Netns::ip(const std::string& args) const { return shell("ip -n " + name_ + " " + args); }

bool Netns::run(const std::string& command) const { return shell("ip netns exec " + name_ + " " + command); }

bool link(const Netns& a, const std::string& aName, const Netns& b, const std::string& bName) {
  // The peer is created directly inside b. Both ends must exist before either is set up, hence the
  // order.
  return a.ip("link add " + aName + " type veth peer name " + bName + " netns " + b.name()) &&
         a.ip("link set " + aName + " up") && b.ip("link set " + bName + " up");
}

// setns moves only the calling thread, hence thread-self. The way home is opened before the move,
// and without it no move is tried.
InNetns::InNetns(const Netns& ns) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  ok_ = home_ >= 0 && ns.ok() && ::setns(ns.fd(), CLONE_NEWNET) == 0;
}

// Must run on the thread that made the object, since that is the one setns takes back.
InNetns::~InNetns() {
  if (home_ < 0) return;
  if (ok_ && ::setns(home_, CLONE_NEWNET) != 0)
    std::abort();  // a test thread left elsewhere would mislead every later test
  ::close(home_);
}

}  // namespace testing_support
