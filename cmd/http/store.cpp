// SPDX-License-Identifier: Apache-2.0
// The relay's use of systemd's file descriptor store.
#include "store.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace store {
namespace {

constexpr std::string_view sessionsName = "sessions";

// The names handed in, each dropped by release.
std::vector<std::string> names;

// "l" and a decimal index, in its shortest form.
bool listenerIndex(std::string_view name, unsigned& index) {
  if (name.size() < 2 || name[0] != 'l' || (name[1] == '0' && name.size() > 2)) return false;
  const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), index);
  return error == std::errc{} && end == name.data() + name.size();
}

void keep(int fd, std::string_view name) {
  // Stored as it is, whatever it reports: a listening socket may hold an
  // error from a client's unreachable port.
  std::string state = "FDSTORE=1\nFDPOLL=0\nFDNAME=";
  state += name;
  ::sd_pid_notify_with_fds(0, 0, state.c_str(), &fd, 1);
}

void settle() { ::sd_notify_barrier(0, 5'000'000); }

}  // namespace

bool keeps() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return false;
  const char* room = std::getenv("FDSTORE");
  return room == nullptr || std::string_view(room) != "0";
}

udpproxy::HandedIn handedIn() {
  udpproxy::HandedIn in;
  char** listed = nullptr;
  const int n = ::sd_listen_fds_with_names(1, &listed);
  for (int i = 0; i < n; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    const std::string_view name = listed != nullptr && listed[i] != nullptr ? listed[i] : "";
    unsigned index = 0;
    if (listenerIndex(name, index)) {
      in.listeners.push_back({fd, index});
    } else if (name == sessionsName && in.sessions < 0) {
      in.sessions = fd;
    } else {
      in.others.push_back(fd);
    }
    names.emplace_back(name);
  }
  if (listed != nullptr) {
    for (int i = 0; listed[i] != nullptr; ++i) std::free(listed[i]);
    std::free(listed);
  }
  return in;
}

void release() {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    if (name.empty()) continue;
    std::string state = "FDSTOREREMOVE=1\nFDNAME=";
    state += name;
    ::sd_pid_notify(0, 0, state.c_str());
  }
  names.clear();
  settle();
}

void keepListener(unsigned index, int fd) {
  char name[16] = "l";
  const auto end = std::to_chars(name + 1, name + sizeof name, index).ptr;
  keep(fd, std::string_view(name, static_cast<std::size_t>(end - name)));
}

void keepSessions(int fd) {
  keep(fd, sessionsName);
  settle();
}

}  // namespace store
