// SPDX-License-Identifier: Apache-2.0
// Sending and receiving the sessions a relay leaves to its next process.
#include "handoff.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>

namespace udpproxy {
namespace {

// The queue's first message: what the records are, with the one
// descriptor that holds them. Then a message for each run of sessions,
// with their sockets. The records go in a file of their own because the
// queue is charged to the sender's send buffer until it is read: at the
// system's default limit (twice net.core.wmem_max, 416 KiB) it holds about
// 6,500 sessions whose records travel with their sockets, and about
// 140,000 with runs of 253 sockets and 8 bytes each.
constexpr uint32_t recordsMagic = 0x74776832;  // "twh2"

struct Header {
  uint32_t magic;
  uint32_t recordSize;
  uint32_t count;
  uint32_t unused;
  int64_t shortageSince;
};

// What the relay before handed over: a shorter header, and records without
// a session's history, which lead today's. Taken back, so that an upgrade
// keeps every session.
constexpr uint32_t formerMagic = 0x74776831;  // "twh1"
constexpr std::size_t formerHeaderSize = offsetof(Header, shortageSince);
constexpr std::size_t formerRecordSize = offsetof(SessionRecord, born);
static_assert(formerHeaderSize == 16 && formerRecordSize == 72);

struct Run {
  uint32_t first;  // the record of its first socket
  uint32_t count;
};

// The send buffer asked for: no more than the records of a host's worth of
// sessions take, and the system caps it lower unless the relay may pass
// net.core.wmem_max.
constexpr int mostSendBuffer = 64 << 20;

int sendWith(int socket, const void* data, std::size_t size, const int* fds, std::size_t n) {
  alignas(cmsghdr) char control[CMSG_SPACE(socketsPerMessage * sizeof(int))]{};
  iovec io{const_cast<void*>(data), size};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = CMSG_SPACE(n * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(n * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, n * sizeof(int));
  while (::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

int writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A former record, as today's: made at its last activity, and never
// answered, as far as this process can tell.
void fromFormer(SessionRecord& r) {
  SessionRecord former{};
  std::memcpy(static_cast<void*>(&former), &r, formerRecordSize);
  former.born = former.lastActive;
  former.fromClient = former.lastActive;
  r = former;
}

// The records the header (of `size` bytes) announces, from the file that
// came with it: exactly that many, or none and the fault.
std::optional<HandOffFault> readRecords(const Header& h, std::size_t size, int fd,
                                        std::vector<SessionRecord>& records) {
  const bool former = h.magic == formerMagic && size == formerHeaderSize;
  if (!former && (h.magic != recordsMagic || size != sizeof(Header))) return HandOffFault::badMagic;
  const std::size_t recordSize = former ? formerRecordSize : sizeof(SessionRecord);
  if (h.recordSize != recordSize) return HandOffFault::badRecordSize;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != uint64_t{h.count} * recordSize)
    return HandOffFault::badCount;
  try {
    records.resize(h.count);
  } catch (const std::bad_alloc&) {
    return HandOffFault::badCount;
  }
  bool read = true;
  if (!former) {
    read = readAll(fd, records.data(), records.size() * sizeof(SessionRecord));
  } else {
    // Each into the head of its place, from the last, so that none is
    // written over before it is moved.
    read = readAll(fd, records.data(), records.size() * formerRecordSize);
    auto* bytes = reinterpret_cast<char*>(records.data());
    for (std::size_t i = records.size(); read && i-- > 0;) {
      std::memmove(static_cast<void*>(&records[i]), bytes + i * formerRecordSize, formerRecordSize);
      fromFormer(records[i]);
    }
  }
  if (read) return std::nullopt;
  records.clear();
  return HandOffFault::badCount;
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

// What sendSessions' queue is: a stream socket, say, whose peer has gone
// reads 0 for ever.
bool datagramQueue(int fd) {
  return option(fd, SOL_SOCKET, SO_DOMAIN) == AF_UNIX && option(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM;
}

bool udpSocket(int fd) {
  const int domain = option(fd, SOL_SOCKET, SO_DOMAIN);
  return (domain == AF_INET || domain == AF_INET6) && option(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM &&
         option(fd, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_UDP;
}

// Grows this process's descriptor table at once to hold `count` more: the
// kernel doubles it as descriptors come otherwise, and each time waits for
// a grace period of all CPUs while the process has threads, some 20 ms,
// which for ten thousand sockets came to most of a restart's time.
void makeRoomForDescriptors(int socket, std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t highest = std::min<rlim_t>(limit.rlim_cur - 1, count + 1024);
  if (const int probe = ::fcntl(socket, F_DUPFD_CLOEXEC, static_cast<int>(highest)); probe >= 0) ::close(probe);
}

void closeDescriptors(const int* fds, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ::close(fds[i]);
}

}  // namespace

std::expected<SentSessions, int> sendSessions(std::span<const SessionRecord> records, std::span<const int> sockets,
                                              int64_t shortageSince) {
  const std::size_t count = std::min(records.size(), sockets.size());
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  if (::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &mostSendBuffer, sizeof mostSendBuffer) != 0)
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &mostSendBuffer, sizeof mostSendBuffer);
  int e = 0;
  const int file = ::memfd_create("tarnwick-sessions", MFD_CLOEXEC);
  if (file < 0) {
    e = errno;
  } else {
    const Header h{recordsMagic, sizeof(SessionRecord), static_cast<uint32_t>(count), 0, shortageSince};
    e = writeAll(file, records.data(), count * sizeof(SessionRecord));
    if (e == 0) e = sendWith(pair[0], &h, sizeof h, &file, 1);
    ::close(file);
  }
  if (e != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return std::unexpected(e);
  }
  SentSessions sent{pair[1], 0, 0};
  while (sent.sessions < count) {
    const std::size_t n = std::min(socketsPerMessage, count - sent.sessions);
    const Run run{static_cast<uint32_t>(sent.sessions), static_cast<uint32_t>(n)};
    if (sent.error = sendWith(pair[0], &run, sizeof run, sockets.data() + sent.sessions, n); sent.error != 0) break;
    sent.sessions += n;
  }
  // The queue outlives it: what is in it stays for the other end's reader.
  ::close(pair[0]);
  return sent;
}

std::string_view describe(HandOffFault fault) {
  switch (fault) {
    case HandOffFault::notAQueue:
      return "the stored descriptor is not an AF_UNIX datagram socket";
    case HandOffFault::truncatedData:
      return "a message longer than a relay sends (MSG_TRUNC)";
    case HandOffFault::truncatedControl:
      return "a message's sockets cut short (MSG_CTRUNC)";
    case HandOffFault::noHeader:
      return "no header first";
    case HandOffFault::badMagic:
      return "a header of another kind (magic)";
    case HandOffFault::badRecordSize:
      return "records of another size";
    case HandOffFault::badCount:
      return "a count that the records do not match";
    case HandOffFault::badRun:
      return "a run that does not match the records or its sockets";
    case HandOffFault::notUdp:
      return "a session's descriptor that is not a UDP socket";
    case HandOffFault::tooManyRuns:
      return "more runs than the count allows";
  }
  return "a fault";
}

ReceivedSessions receiveSessions(int socket) {
  ReceivedSessions got;
  if (!datagramQueue(socket)) {
    got.add(HandOffFault::notAQueue);
    return got;
  }
  std::vector<SessionRecord> records;
  bool first = true;
  bool reserved = false;
  std::size_t runs = 0, mostRuns = 0;
  uint64_t next = 0;  // the first record no run has had yet: runs neither overlap nor go back
  // A signal each read at most, and not for ever.
  for (int interrupted = 0; interrupted < 64;) {
    alignas(cmsghdr) char control[CMSG_SPACE(socketsPerMessage * sizeof(int))];
    union {
      Header header;
      Run run;
      char bytes[64];
    } data{};
    iovec io{&data, sizeof data};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) {
      ++interrupted;
      continue;
    }
    if (n < 0) break;  // all read
    int fds[socketsPerMessage];
    std::size_t nfds = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
      const std::size_t k = std::min((c->cmsg_len - CMSG_LEN(0)) / sizeof(int), socketsPerMessage - nfds);
      std::memcpy(fds + nfds, CMSG_DATA(c), k * sizeof(int));
      nfds += k;
    }
    // The message's own sockets, not to be kept: closed and counted.
    auto reject = [&](HandOffFault f) {
      closeDescriptors(fds, nfds);
      got.closed += static_cast<unsigned>(nfds);
      got.add(f);
    };
    // An empty datagram is no message of a relay's, and the end of its queue.
    if (n == 0) {
      if (nfds != 0) reject(first ? HandOffFault::noHeader : HandOffFault::badRun);
      break;
    }
    if ((m.msg_flags & MSG_TRUNC) != 0) {
      reject(HandOffFault::truncatedData);
      break;
    }
    if (first) {
      first = false;
      // Without the records, nothing after can be served: the rest goes
      // with the queue.
      const auto size = static_cast<std::size_t>(n);
      if ((size != sizeof(Header) && size != formerHeaderSize) || nfds != 1 || (m.msg_flags & MSG_CTRUNC) != 0) {
        reject((m.msg_flags & MSG_CTRUNC) != 0 ? HandOffFault::truncatedControl : HandOffFault::noHeader);
        break;
      }
      const auto fault = readRecords(data.header, size, fds[0], records);
      closeDescriptors(fds, nfds);
      if (fault) {
        ++got.closed;
        got.add(*fault);
        break;
      }
      // A former relay told no shortage: taken as under way since before
      // every session it handed over, none of which is then older than it.
      if (size == sizeof(Header)) {
        got.shortageSince = data.header.shortageSince;
      } else if (!records.empty()) {
        got.shortageSince = 1;
      }
      mostRuns = (records.size() + socketsPerMessage - 1) / socketsPerMessage;
      makeRoomForDescriptors(socket, records.size());
      continue;
    }
    const bool beyond = runs++ >= mostRuns;  // so many runs the count allows no more
    const Run& r = data.run;
    const bool cut = (m.msg_flags & MSG_CTRUNC) != 0;
    // Sockets come in the order of their records: fewer than the run's
    // only where the kernel cut them short, the first ones kept.
    if (n != sizeof(Run) || r.first < next || r.first > records.size() || r.count > records.size() - r.first ||
        nfds > r.count || (nfds < r.count && !cut)) {
      reject(HandOffFault::badRun);
      if (beyond) break;
      continue;
    }
    if (beyond) {
      reject(HandOffFault::tooManyRuns);
      break;
    }
    next = uint64_t{r.first} + r.count;
    if (!reserved) {
      // So that no session after this one needs memory.
      try {
        got.sessions.reserve(records.size());
      } catch (const std::bad_alloc&) {
      }
      reserved = true;
    }
    // Those the kernel could not give this process (MSG_CTRUNC) are gone.
    if (cut) got.add(HandOffFault::truncatedControl);
    got.closed += static_cast<unsigned>(r.count - nfds);
    for (std::size_t i = 0; i < nfds; ++i) {
      if (!udpSocket(fds[i])) {
        ::close(fds[i]);
        ++got.closed;
        got.add(HandOffFault::notUdp);
        continue;
      }
      try {
        got.sessions.push_back({fds[i], records[r.first + i]});
      } catch (const std::bad_alloc&) {
        ::close(fds[i]);
        ++got.closed;
      }
    }
  }
  return got;
}

}  // namespace udpproxy
