// SPDX-License-Identifier: Apache-2.0
// What the tests of the in-kernel datapath share: where they may run, and
// one exchange through a relay with a target that answers by hand.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>

#include "netns.h"
#include "support.h"

namespace testing_support {

// Why the in-kernel datapath cannot be tried here, or empty: it is tried in
// namespaces of the test's own, as root.
inline std::string offloadMissing() {
  if (auto why = netnsMissing(); !why.empty()) return why;
  if (std::system("command -v tc >/dev/null 2>&1") != 0) return "tc (iproute2) is not installed";
  return "";
}

// A test that cannot run here skips, and fails under CI.
#define TARNWICK_REQUIRE_OFFLOAD()                                                                       \
  do {                                                                                                   \
    if (const auto why = ::testing_support::offloadMissing(); !why.empty()) {                            \
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << why; \
      GTEST_SKIP() << why;                                                                               \
    }                                                                                                    \
  } while (0)

// What a command prints, or "" when it fails.
inline std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
  }
  return out;
}

// Names a case of a family, for the cases parameterised over IPv4 and IPv6.
inline std::string familyName(const ::testing::TestParamInfo<int>& info) {
  return info.param == AF_INET ? "IPv4" : "IPv6";
}

// Names a case of a table crossed with the two families.
template <class Case>
std::string caseFamilyName(const ::testing::TestParamInfo<std::tuple<Case, int>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == AF_INET ? "IPv4" : "IPv6");
}

// Makes a namespace of the test's own named `name`, sets it up with `ip`
// commands while still outside, and takes the test's thread in.
inline ::testing::AssertionResult enterNetns(std::optional<Netns>& host, std::optional<InNetns>& in,
                                             const std::string& name, std::initializer_list<std::string> setup) {
  host.emplace(name);
  if (!host->ok()) return ::testing::AssertionFailure() << "cannot make the namespace " << name;
  for (const auto& args : setup)
    if (!host->ip(args)) return ::testing::AssertionFailure() << "ip " << args;
  in.emplace(*host);
  if (!in->ok()) return ::testing::AssertionFailure() << "cannot enter the namespace " << name;
  return ::testing::AssertionSuccess();
}

// What one datagram from `client` to `ip`:`port` did: what `target` got of
// it, and the reply the client had when the target answered `reply`.
struct Exchange {
  std::optional<Received> atTarget;
  std::optional<Received> reply;
};

inline Exchange exchange(const Udp& client, const std::string& ip, uint16_t port, const Udp& target,
                         const std::string& data, const std::string& reply,
                         std::chrono::milliseconds wait = std::chrono::seconds(2)) {
  Exchange e;
  client.sendTo(data, ip, port);
  e.atTarget = target.receive(wait);
  if (!e.atTarget) return e;
  target.sendTo(reply, e.atTarget->from);
  e.reply = client.receive(wait);
  return e;
}

}  // namespace testing_support
