// SPDX-License-Identifier: Apache-2.0
// The relay's use of systemd's file descriptor store.
#include "store.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

namespace store {

std::size_t sessionRoom() {
  const char* room = std::getenv("FDSTORE");
  if (room == nullptr) return mostSessions;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(room, &end, 10);
  if (end == room || *end != '\0') return mostSessions;
  return std::min<unsigned long long>(n, mostSessions);
}

std::vector<udpproxy::Inherited> inherited() {
  char** names = nullptr;
  const int n = ::sd_listen_fds_with_names(1, &names);
  std::vector<udpproxy::Inherited> fds;
  for (int i = 0; i < n; ++i) {
    udpproxy::Inherited in;
    in.fd = SD_LISTEN_FDS_START + i;
    if (names != nullptr && names[i] != nullptr) in.name = names[i];
    fds.push_back(std::move(in));
  }
  if (names != nullptr) {
    for (int i = 0; names[i] != nullptr; ++i) std::free(names[i]);
    std::free(names);
  }
  return fds;
}

void keep(int fd, const std::string& name) {
  // A session's socket may hold an error from the target (a refusal): it
  // must stay in the store all the same.
  const std::string state = "FDSTORE=1\nFDPOLL=0\nFDNAME=" + name;
  ::sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1);
}

void forget(const std::string& name) {
  const std::string state = "FDSTOREREMOVE=1\nFDNAME=" + name;
  ::sd_pid_notify(0, 0, state.c_str());
}

void settle() { ::sd_notify_barrier(0, 5'000'000); }

}  // namespace store
