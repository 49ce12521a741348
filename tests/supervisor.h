// SPDX-License-Identifier: Apache-2.0
// A stand-in for systemd in the tests: it hears a program's notifications on
// its NOTIFY_SOCKET, keeps the descriptors the program stores (FDSTORE=1,
// FDNAME=, FDSTOREREMOVE=1) and starts the next process with them, as
// systemd's file descriptor store does across a restart.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace testing_support {

class Supervisor {
 public:
  Supervisor();
  Supervisor(const Supervisor&) = delete;
  ~Supervisor();

  // Starts `path` with `env`, NOTIFY_SOCKET, and every descriptor stored so
  // far at 3 and up.
  std::unique_ptr<Child> start(const std::string& path, const std::map<std::string, std::string>& env,
                               std::optional<int> cpus = std::nullopt);
  // Waits for READY=1 from the last process started.
  bool waitReady(std::chrono::milliseconds timeout = 10s);
  // Waits until `count` descriptors are stored.
  bool waitStored(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // Stores a descriptor as a program would; the store owns it.
  void store(int fd, const std::string& name);
  // The names of the stored descriptors, in order, and of those removed.
  std::vector<std::string> names() const;
  std::vector<std::string> removed() const;
  // FDSTORE messages heard.
  std::size_t storeMessages() const;

 private:
  void read();
  void handle(const std::string& text, std::vector<int>& fds);

  int socket_;
  std::string address_;  // NOTIFY_SOCKET, "@" for the abstract namespace
  int stopPipe_[2];
  std::thread thread_;
  mutable std::mutex mutex_;
  struct Stored {
    int fd;
    std::string name;
  };
  std::vector<Stored> stored_;
  std::vector<std::string> removed_;
  std::size_t storeMessages_ = 0;
  int readies_ = 0;
  int readiesWanted_ = 0;
};

}  // namespace testing_support
