// SPDX-License-Identifier: Apache-2.0
// The sessions in one socket's queue: each record comes back with its own
// socket, and a queue that is not what a relay leaves yields nothing but
// closed sockets.
#include "handoff.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
  auto sent = udpproxy::sendSessions(records, fds);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->sessions, records.size());
  const auto got = udpproxy::receiveSessions(sent->socket);
  EXPECT_EQ(got.closed, 0u);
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
    std::size_t passed = 0;
    for (const auto& [data, n] : c.messages) {
      sendRaw(pair[0], data.data(), data.size(), std::vector<int>(fds.begin(), fds.begin() + n));
      passed += n;
    }
    const auto got = udpproxy::receiveSessions(pair[1]);
    EXPECT_TRUE(got.sessions.empty()) << c.what;
    EXPECT_EQ(got.closed, passed) << c.what;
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

INSTANTIATE_TEST_SUITE_P(Families, HandOff, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
