// SPDX-License-Identifier: Apache-2.0
// The tests' stand-in for systemd's notification socket and descriptor store.
#include "supervisor.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace testing_support {
namespace {

// The most descriptors one message carries (the kernel's SCM_MAX_FD).
constexpr std::size_t maxFds = 253;

// Whether two descriptors are the same open file, as systemd asks before
// storing one twice.
bool sameFile(int a, int b) {
  const pid_t self = ::getpid();
  // kcmp returns 0 only when both descriptors refer to one open file description, so a failed call
  // counts as different. The numbers themselves tell nothing: a descriptor that arrives over a
  // socket gets a new number for the same open file.
  return ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

std::optional<std::string> field(const std::string& text, const std::string& key) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The "=" is part of the match, so a key that is the start of a longer one does not hit it:
    // "FDSTORE=" differs from "FDSTOREREMOVE=1" at its eighth character.
    if (text.compare(at, key.size() + 1, key + "=") == 0)
      return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Supervisor::Supervisor() {
  static std::atomic<int> made{0};
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error("socket");
  // The pid keeps test processes running side by side apart, and the counter keeps apart several
  // supervisors within one process.
  const std::string name = "tarnwick-supervisor-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: no file to remove
  // An abstract name is all the bytes the length covers, so the length stops after the leading
  // zero byte and the name. With sizeof a, the trailing zeros would belong to the name and
  // address_ would not reach it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), length) != 0) throw std::runtime_error("bind");
  const int on = 1;
  ::setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const int buffer = 8 << 20;
  // The forced size needs a privilege; without it the plain option sets what the system's limit
  // allows.
  if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    (void)::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  address_ = "@" + name;
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because read() polls the socket and the stop pipe from its first turn.
  thread_ = std::thread([this] { read(); });
}

Supervisor::~Supervisor() {
  [[maybe_unused]] const auto woken = ::write(stopPipe_[1], "x", 1);
  // The join comes before the closes: the reader must not poll closed descriptors, and stored_ is
  // walked below without the lock.
  thread_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(socket_);
  for (const auto& s : stored_) ::close(s.fd);
}

void Supervisor::read() {
  for (;;) {
    pollfd p[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0) return;
    // Looked at before the socket, so that messages still queued cannot hold up the destructor.
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    char text[4096];
    // Room for a full set of descriptors and for the sender's credentials, which SO_PASSCRED adds
    // to each message.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxFds) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{text, sizeof text - 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec from the moment of receipt, so that a child forked by another thread does not
    // carry these descriptors through its exec.
    const ssize_t n = ::recvmsg(socket_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) continue;
    std::vector<int> fds;
    for (auto* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header too: for two descriptors it is CMSG_LEN(8), which leaves 8
      // bytes, or 2 after the division.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    handle(std::string(text, static_cast<std::size_t>(n)), fds);
    for (const int fd : fds) ::close(fd);  // those not stored, as systemd does
  }
}

void Supervisor::handle(const std::string& text, std::vector<int>& fds) {
  const std::lock_guard lock(mutex_);
  if (field(text, "READY") == "1") ++readies_;
  const auto name = field(text, "FDNAME");
  if (field(text, "FDSTOREREMOVE") == "1" && name) {
    for (auto it = stored_.begin(); it != stored_.end();) {
      if (it->name != *name) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = stored_.erase(it);
    }
    // Noted once for each removal message, even when no stored descriptor had the name.
    removed_.push_back(*name);
  }
  if (field(text, "FDSTORE") == "1") {
    ++storeMessages_;
    for (int& fd : fds) {
      // stored_ grows within this loop, so the same file sent twice in one message is also kept
      // once. The duplicate stays in fds for read() to close.
      const bool known =
          std::any_of(stored_.begin(), stored_.end(), [fd](const Stored& s) { return sameFile(s.fd, fd); });
      if (known) continue;
      stored_.push_back({fd, name.value_or("stored")});
      // Ownership passes to stored_: the entry is marked and then erased, or read() would close a
      // descriptor the store still holds.
      fd = -1;
    }
    std::erase(fds, -1);
  }
}

std::unique_ptr<Child> Supervisor::start(const std::string& path, const std::map<std::string, std::string>& env,
                                         std::optional<int> cpus) {
  auto all = env;
  all["NOTIFY_SOCKET"] = address_;
  Passed passed;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& s : stored_) {
      passed.fds.push_back(s.fd);
      passed.names.push_back(s.name);
    }
    // Set before the child exists, so its READY cannot come too early to count. After one ready
    // process readies_ is 1 and the next start waits for 2.
    readiesWanted_ = readies_ + 1;
  }
  if (passed.fds.empty()) return std::make_unique<Child>(path, all, std::vector<std::string>{}, std::nullopt, cpus);
  return std::make_unique<Child>(path, all, std::vector<std::string>{}, std::nullopt, cpus, &passed);
}

bool Supervisor::waitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (readies_ >= readiesWanted_) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool Supervisor::waitStored(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stored_.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void Supervisor::store(int fd, const std::string& name) {
  const std::lock_guard lock(mutex_);
  // The store gets a duplicate of its own, numbered clear of 0 to 2, and the caller still has to
  // close fd.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  stored_.push_back({own, name});
}

std::vector<std::string> Supervisor::names() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : stored_) out.push_back(s.name);
  return out;
}

std::vector<std::string> Supervisor::removed() const {
  const std::lock_guard lock(mutex_);
  return removed_;
}

std::size_t Supervisor::storeMessages() const {
  const std::lock_guard lock(mutex_);
  return storeMessages_;
}

}  // namespace testing_support
