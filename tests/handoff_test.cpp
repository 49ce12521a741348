// SPDX-License-Identifier: Apache-2.0
// The sessions in one socket's queue: each record comes back with its own
// socket, and a queue that is not what a relay leaves yields nothing but
// closed sockets.
#include "handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace testing_support;

uint16_t localPort(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

udpproxy::SessionRecord recordFor(int family, unsigned i) {
  udpproxy::SessionRecord r;
  r.loop = i % 3;
  r.lastActive = 1'000'000'000LL * i + 7;
  // Its history, which must come back as it went.
  r.born = 3 + i;
  r.fromClient = r.lastActive - 1;
  r.replied = i % 2;
  if (family == AF_INET) {
    r.client.in4.sin_family = AF_INET;
    r.client.in4.sin_port = htons(static_cast<uint16_t>(1000 + i));
    r.client.in4.sin_addr.s_addr = htonl(0xc0000200 + (i & 0xff));  // 192.0.2.x
    r.clientLength = sizeof(sockaddr_in);
    r.local.family = AF_INET;
    r.local.v4.ipi_spec_dst.s_addr = htonl(0xc0000201);
  } else {
    r.client.in6.sin6_family = AF_INET6;
    r.client.in6.sin6_port = htons(static_cast<uint16_t>(1000 + i));
    r.client.in6.sin6_addr.s6_addr[0] = 0x20;
    r.client.in6.sin6_addr.s6_addr[1] = 0x01;
    r.client.in6.sin6_addr.s6_addr[2] = 0x0d;
    r.client.in6.sin6_addr.s6_addr[3] = 0xb8;
    r.client.in6.sin6_addr.s6_addr[15] = static_cast<uint8_t>(i);
    r.client.in6.sin6_scope_id = 3;
    r.clientLength = sizeof(sockaddr_in6);
    r.local.family = AF_INET6;
    r.local.v6.ipi6_ifindex = 3;
  }
  return r;
}

bool sameRecord(const udpproxy::SessionRecord& a, const udpproxy::SessionRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class HandOff : public ::testing::TestWithParam<int> {
 protected:
  // `n` sessions, each with a socket of its own.
  void make(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      sockets.emplace_back(GetParam());
      records.push_back(recordFor(GetParam(), i));
      fds.push_back(sockets.back().fd());
    }
  }
  std::vector<Udp> sockets;
  std::vector<udpproxy::SessionRecord> records;
  std::vector<int> fds;
};

// More than one message's worth, and a last message not full.
TEST_P(HandOff, EverySessionComesBackWithItsOwnSocketInOrder) {
  make(2 * udpproxy::socketsPerMessage + 7);
  auto sent = udpproxy::sendSessions(records, fds, 123456789);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sessions, records.size());
  const auto got = udpproxy::receiveSessions(sent->socket);
  EXPECT_EQ(got.closed, 0u);
  EXPECT_EQ(got.faults, 0u);
  EXPECT_EQ(got.shortageSince, 123456789);
  ASSERT_EQ(got.sessions.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(sameRecord(got.sessions[i].record, records[i])) << i;
    EXPECT_EQ(localPort(got.sessions[i].fd), sockets[i].port()) << i;
    EXPECT_NE(got.sessions[i].fd, fds[i]);  // a copy: the sender's stays open
    ::close(got.sessions[i].fd);
  }
  // Read once: nothing is left for a second reader.
  EXPECT_TRUE(udpproxy::receiveSessions(sent->socket).sessions.empty());
  ::close(sent->socket);
}

TEST_P(HandOff, NoSessionsIsAQueueOfNone) {
  auto sent = udpproxy::sendSessions({}, {});
  ASSERT_TRUE(sent);
  const auto got = udpproxy::receiveSessions(sent->socket);
  EXPECT_TRUE(got.sessions.empty());
  EXPECT_EQ(got.closed, 0u);
  ::close(sent->socket);
}

// A message as a relay sends them, with `fds`.
void sendRaw(int socket, const void* data, std::size_t size, const std::vector<int>& fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(udpproxy::socketsPerMessage * sizeof(int))]{};
  iovec io{const_cast<void*>(data), size};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  ASSERT_GE(::sendmsg(socket, &m, 0), 0);
}

// Queues that no relay leaves: what comes with them is closed and counted,
// and nothing is served.
TEST_P(HandOff, AStrangeQueueYieldsOnlyClosedSockets) {
  make(3);
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<char>, std::size_t>> messages;  // data, sockets sent with it
  };
  const uint32_t run[2] = {0, 3};
  std::vector<char> runBytes(sizeof run);
  std::memcpy(runBytes.data(), run, sizeof run);
  const Case cases[] = {
      {"no header, a run first", {{runBytes, 3}}},
      {"a header of another kind", {{std::vector<char>(16, 'x'), 1}, {runBytes, 3}}},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    for (const auto& [data, n] : c.messages)
      sendRaw(pair[0], data.data(), data.size(), std::vector<int>(fds.begin(), fds.begin() + n));
    const auto got = udpproxy::receiveSessions(pair[1]);
    EXPECT_TRUE(got.sessions.empty()) << c.what;
    // Only the first message is read: without records, the rest goes with
    // the queue.
    EXPECT_EQ(got.closed, c.messages.front().second) << c.what;
    EXPECT_NE(got.faults, 0u) << c.what;
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// A process that may not hold them all: the kernel gives it those it can,
// and the rest are counted closed, not mistaken for the sessions after.
TEST_P(HandOff, SocketsPastTheDescriptorLimitAreCountedClosed) {
  make(udpproxy::socketsPerMessage + 10);
  auto sent = udpproxy::sendSessions(records, fds);
  ASSERT_TRUE(sent);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Room for the records' file and 100 sockets more than are open now.
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 101);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto got = udpproxy::receiveSessions(sent->socket);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(got.sessions.size() + got.closed, records.size());
  EXPECT_GT(got.closed, 0u);
  for (const auto& s : got.sessions) {
    const auto i = static_cast<std::size_t>(s.record.lastActive / 1'000'000'000);
    ASSERT_LT(i, sockets.size());
    EXPECT_EQ(localPort(s.fd), sockets[i].port()) << i;
    ::close(s.fd);
  }
  ::close(sent->socket);
}

// The header a relay sends, with a file of `records` records.
struct Header {
  uint32_t magic = 0x74776832;
  uint32_t recordSize = sizeof(udpproxy::SessionRecord);
  uint32_t count = 0;
  uint32_t unused = 0;
  int64_t shortageSince = 0;
};

void sendHeader(int socket, const Header& h, std::size_t records) {
  const int file = ::memfd_create("test-records", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  std::vector<udpproxy::SessionRecord> rs;
  for (std::size_t i = 0; i < records; ++i) rs.push_back(recordFor(AF_INET, static_cast<unsigned>(i)));
  const auto size = static_cast<ssize_t>(rs.size() * sizeof(udpproxy::SessionRecord));
  ASSERT_EQ(::write(file, rs.data(), static_cast<std::size_t>(size)), size);
  sendRaw(socket, &h, sizeof h, {file});
  ::close(file);
}

void sendRun(int socket, uint32_t first, uint32_t count, const std::vector<int>& fds) {
  const uint32_t run[2] = {first, count};
  sendRaw(socket, run, sizeof run, fds);
}

// What the relay before this one handed over: a shorter header and records
// without a history. Every session comes back, its history no more than its
// last activity: made then, and never answered.
TEST(HandOffFormer, SessionsOfTheRelayBeforeComeBackUnpromoted) {
  constexpr std::size_t formerRecord = 72;
  constexpr unsigned count = 300;  // more than one run
  std::vector<Udp> sockets;
  std::vector<int> fds;
  std::string file;
  for (unsigned i = 0; i < count; ++i) {
    sockets.emplace_back(AF_INET);
    fds.push_back(sockets.back().fd());
    const auto r = recordFor(AF_INET, i);
    file.append(reinterpret_cast<const char*>(&r), formerRecord);
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const int records = ::memfd_create("former-records", MFD_CLOEXEC);
  ASSERT_GE(records, 0);
  ASSERT_EQ(::write(records, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  const uint32_t header[4] = {0x74776831, formerRecord, count, 0};
  sendRaw(pair[0], header, sizeof header, {records});
  ::close(records);
  for (unsigned first = 0; first < count; first += udpproxy::socketsPerMessage) {
    const unsigned n = std::min<unsigned>(udpproxy::socketsPerMessage, count - first);
    sendRun(pair[0], first, n, std::vector<int>(fds.begin() + first, fds.begin() + first + n));
  }
  ::close(pair[0]);
  const auto got = udpproxy::receiveSessions(pair[1]);
  ::close(pair[1]);
  EXPECT_EQ(got.faults, 0u);
  EXPECT_EQ(got.closed, 0u);
  EXPECT_EQ(got.shortageSince, 1) << "a shortage older than every session it handed over";
  ASSERT_EQ(got.sessions.size(), count);
  for (unsigned i = 0; i < count; ++i) {
    auto want = recordFor(AF_INET, i);
    want.born = want.fromClient = want.lastActive;
    want.replied = 0;
    EXPECT_TRUE(sameRecord(got.sessions[i].record, want)) << i;
    EXPECT_EQ(localPort(got.sessions[i].fd), sockets[i].port()) << i;
    ::close(got.sessions[i].fd);
  }
}

// Descriptors of other kinds, to stand among the sessions' sockets.
int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int pipeEnd() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[1]);
  return p[0];
}

// Queues that are not what a relay leaves, or not wholly: each is read
// without waiting, what cannot be kept is closed, the sessions before the
// fault are kept with their records, and the fault is told.
TEST(HandOffFaults, EachFaultIsToldAndLeaksNothing) {
  using udpproxy::HandOffFault;
  struct Case {
    const char* what;
    // Fills `queue`; the descriptors it makes go in `made`, closed after.
    std::function<void(int queue, std::vector<int>& made)> fill;
    std::vector<unsigned> kept;  // the records (their index) of the sessions kept
    unsigned closed;
    HandOffFault fault;
    int type = SOCK_DGRAM;  // of the queue
    bool udpQueue = false;  // a UDP socket in the queue's place
    rlim_t room = 0;        // descriptors the reader may still open, when limited
  };
  auto udp = [](std::vector<int>& made, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      made.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      fds.push_back(made.back());
    }
    return fds;
  };
  const Case cases[] = {
      {"a stream socket whose peer has closed",
       [](int, std::vector<int>&) {},
       {},
       0,
       HandOffFault::notAQueue,
       SOCK_STREAM},
      {"a UDP socket in the queue's place",
       [](int, std::vector<int>&) {},
       {},
       0,
       HandOffFault::notAQueue,
       SOCK_DGRAM,
       true},
      {"a wrong magic",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.magic = 0x12345678;
         h.count = 2;
         sendHeader(q, h, 2);
         sendRun(q, 0, 2, udp(made, 2));
       },
       {},
       1,
       HandOffFault::badMagic},
      {"a wrong record size",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.recordSize = 8;
         h.count = 2;
         sendHeader(q, h, 2);
         sendRun(q, 0, 2, udp(made, 2));
       },
       {},
       1,
       HandOffFault::badRecordSize},
      {"a count larger than the records",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 5;
         sendHeader(q, h, 3);
         sendRun(q, 0, 3, udp(made, 3));
       },
       {},
       1,
       HandOffFault::badCount},
      {"a run past the records",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 4;
         sendHeader(q, h, 4);
         sendRun(q, 0, 2, udp(made, 2));
         sendRun(q, 2, 3, udp(made, 3));
       },
       {0, 1},
       3,
       HandOffFault::badRun},
      {"more sockets than the run's count",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 3;
         sendHeader(q, h, 3);
         sendRun(q, 0, 2, udp(made, 3));
       },
       {},
       3,
       HandOffFault::badRun},
      {"more runs than the count allows",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 2;
         sendHeader(q, h, 2);
         // Each in order and within the records, but one message more than
         // runs of 253 take.
         sendRun(q, 0, 1, udp(made, 1));
         sendRun(q, 1, 1, udp(made, 1));
       },
       {0},
       1,
       HandOffFault::tooManyRuns},
      {"a pipe and a TCP socket among the sessions",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 4;
         sendHeader(q, h, 4);
         auto fds = udp(made, 2);
         made.push_back(pipeEnd());
         made.push_back(tcpSocket());
         sendRun(q, 0, 4, {fds[0], made[made.size() - 2], made.back(), fds[1]});
       },
       {0, 3},
       2,
       HandOffFault::notUdp},
      {"a message longer than a run",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 2;
         sendHeader(q, h, 2);
         const std::vector<char> big(100, 'x');
         sendRaw(q, big.data(), big.size(), udp(made, 2));
       },
       {},
       2,
       HandOffFault::truncatedData},
      {"a run's sockets cut short",
       [&](int q, std::vector<int>& made) {
         Header h;
         h.count = 3;
         sendHeader(q, h, 3);
         sendRun(q, 0, 3, udp(made, 3));
       },
       {0, 1},
       1,
       HandOffFault::truncatedControl,
       SOCK_DGRAM,
       false,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = openDescriptors();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<int> made;
    c.fill(pair[0], made);
    ::close(pair[0]);  // the stream's peer gone; a datagram queue outlives it
    int queue = pair[1];
    if (c.udpQueue) {
      ::close(pair[1]);
      queue = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    for (const int fd : made) ::close(fd);  // only the queue's copies are left
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    // Exactly `room` descriptors free under the limit: the table filled
    // up to it with copies of the queue, and that many of them closed.
    std::vector<int> fillers;
    if (c.room != 0) {
      rlimit tight = was;
      tight.rlim_cur = static_cast<rlim_t>(openDescriptors()) + c.room + 16;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
      for (int i = 0; i < 1000; ++i) {
        const int fd = ::fcntl(queue, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        fillers.push_back(fd);
      }
      ASSERT_GE(fillers.size(), c.room);
      for (rlim_t i = 0; i < c.room; ++i, fillers.pop_back()) ::close(fillers.back());
    }
    const auto got = udpproxy::receiveSessions(queue);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    for (const int fd : fillers) ::close(fd);
    EXPECT_EQ(got.faults, 1u << static_cast<unsigned>(c.fault));
    EXPECT_FALSE(udpproxy::describe(c.fault).empty());
    EXPECT_EQ(got.closed, c.closed);
    std::vector<unsigned> kept;
    for (const auto& s : got.sessions) {
      kept.push_back(static_cast<unsigned>(s.record.lastActive / 1'000'000'000));
      ::close(s.fd);
    }
    EXPECT_EQ(kept, c.kept);
    ::close(queue);
    EXPECT_EQ(openDescriptors(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, HandOff, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
