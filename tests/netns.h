// SPDX-License-Identifier: Apache-2.0
// Network namespaces that a test makes and removes: hosts of its own on
// documentation addresses, linked by veth pairs, so that broadcast,
// multicast and slow links can be tried without touching the host's network.
#pragma once

#include <string>

namespace testing_support {

// Why namespaces cannot be had here (not root, no `ip`), or empty.
std::string netnsMissing();

// A namespace of its own, with its loopback up, removed with the object.
class Netns {
 public:
  explicit Netns(const std::string& name);
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns();

  const std::string& name() const { return name_; }
  bool ok() const { return fd_ >= 0; }
  // Runs `ip ARGS` inside it; false when it fails.
  bool ip(const std::string& args) const;
  // Runs a shell command line inside it.
  bool run(const std::string& command) const;
  int fd() const { return fd_; }

 private:
  std::string name_;
  int fd_ = -1;
};

// Links `a` and `b` by a veth pair named `aName` (in a) and `bName` (in b),
// both up.
bool link(const Netns& a, const std::string& aName, const Netns& b, const std::string& bName);

// Moves the calling thread into a namespace for the life of the object, and
// back. Sockets and threads made meanwhile stay in it.
class InNetns {
 public:
  explicit InNetns(const Netns& ns);
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  ~InNetns();
  bool ok() const { return ok_; }

 private:
  int home_;
  bool ok_ = false;
};

}  // namespace testing_support
