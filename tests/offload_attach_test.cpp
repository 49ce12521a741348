// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath's filters beside other owners': at the relay's end,
// clean or by its guard after a kill, only its own filter goes, and the
// clsact qdisc only where the relay made it and nothing is left on it; an L3
// interface is passed over while the Ethernet ones relay.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel.h"
#include "relay.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// What `tc ARGS` shows in `ns`.
std::string tc(const Netns& ns, const std::string& args) { return output("tc -n " + ns.name() + " " + args); }

bool tcDoes(const Netns& ns, const std::string& args) {
  return std::system(("tc -n " + ns.name() + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

bool hasClsact(const Netns& ns, const std::string& dev) {
  return tc(ns, "qdisc show dev " + dev).find("clsact") != std::string::npos;
}

// Where the relay's filter is at `dev` ingress, as tc names it.
struct Slot {
  std::string priority, handle;
};

std::optional<Slot> relaysFilter(const Netns& ns, const std::string& dev) {
  // "filter protocol all pref 49152 bpf chain 0 handle 0x1 relay:[12] ..."
  std::istringstream shown(tc(ns, "filter show dev " + dev + " ingress"));
  for (std::string line; std::getline(shown, line);) {
    if (line.find(" relay:[") == std::string::npos) continue;
    std::istringstream words(line);
    Slot s;
    for (std::string w; words >> w;) {
      if (w == "pref") words >> s.priority;
      if (w == "handle") words >> s.handle;
    }
    if (!s.priority.empty() && !s.handle.empty()) return s;
  }
  return std::nullopt;
}

// A program of another owner's, attached at `slot` of lo in `ns`: it lets
// every packet by. Its id, or 0.
uint32_t attachForeign(const Netns& ns, const Slot& slot) {
  // r0 = TC_ACT_UNSPEC; exit.
  const bpf_insn code[] = {{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, -1}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
  const int prog = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "foreign", "GPL", code, 2, nullptr);
  if (prog < 0) return 0;
  bpf_prog_info info{};
  uint32_t length = sizeof info;
  uint32_t id = bpf_obj_get_info_by_fd(prog, &info, &length) == 0 ? info.id : 0;
  InNetns in(ns);
  bpf_tc_hook hook{};
  hook.sz = sizeof hook;
  hook.ifindex = 1;
  hook.attach_point = BPF_TC_INGRESS;
  bpf_tc_opts opts{};
  opts.sz = sizeof opts;
  opts.prog_fd = prog;
  opts.handle = static_cast<uint32_t>(std::stoul(slot.handle, nullptr, 16));
  opts.priority = static_cast<uint32_t>(std::stoul(slot.priority));
  if (!in.ok() || bpf_tc_attach(&hook, &opts) != 0) id = 0;
  ::close(prog);  // the filter holds it
  return id;
}

// What another owner has at lo, and does there while the relay runs, and
// what must be left of it once the relay has ended.
struct Case {
  const char* name;
  std::vector<std::string> before;  // tc commands before the relay starts
  // Run with the relay's filter at `slot`: the texts that tc must still
  // show at lo's ingress after, besides `kept`.
  std::function<std::vector<std::string>(const Netns&, const Slot&)> meanwhile;
  bool clsactLeft;                                        // whether lo keeps a clsact qdisc
  std::vector<std::pair<std::string, std::string>> kept;  // hook, text tc shows there
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Another owner's filter, at ingress or egress, that matches nothing the
// tests send: IP protocol 254, reserved for experiments.
const std::string u32 = " prio 1 protocol ip u32 match ip protocol 254 0xff";

const std::vector<Case> cases{
    {"NoQdiscBefore", {}, nullptr, false, {}},
    {"AnEmptyQdiscBefore", {"qdisc add dev lo clsact"}, nullptr, true, {}},
    {"AQdiscWithAFilterBefore",
     {"qdisc add dev lo clsact", "filter add dev lo ingress" + u32},
     nullptr,
     true,
     {{"ingress", "pref 1 u32"}}},
    {"AFilterAddedAtEgressMeanwhile",
     {},
     [](const Netns& ns, const Slot&) -> std::vector<std::string> {
       EXPECT_TRUE(tcDoes(ns, "filter add dev lo egress" + u32));
       return {};
     },
     true,
     {{"egress", "pref 1 u32"}}},
    // The relay's filter deleted by an operator, and another's attached at
    // its priority and handle.
    {"ClassicBpfInTheRelaysPlace",
     {},
     [](const Netns& ns, const Slot& s) -> std::vector<std::string> {
       const std::string at = " ingress prio " + s.priority + " handle " + s.handle + " bpf";
       EXPECT_TRUE(tcDoes(ns, "filter del dev lo" + at));
       EXPECT_TRUE(tcDoes(ns, "filter add dev lo" + at + " bytecode '1,6 0 0 0'"));
       return {"pref " + s.priority + " bpf chain 0 handle " + s.handle + " not_in_hw bytecode"};
     },
     true,
     {}},
    {"AnotherProgramInTheRelaysPlace",
     {},
     [](const Netns& ns, const Slot& s) -> std::vector<std::string> {
       EXPECT_TRUE(tcDoes(ns, "filter del dev lo ingress prio " + s.priority + " handle " + s.handle + " bpf"));
       const uint32_t id = attachForeign(ns, s);
       EXPECT_NE(id, 0u) << "cannot attach another's program";
       return {"pref " + s.priority + " bpf chain 0 handle " + s.handle + " foreign",
               " id " + std::to_string(id) + " "};
     },
     true,
     {}},
};

// How the relay ends: destroyed in this process, or the built relay killed
// and left to its guard.
enum class End { clean, killed };

std::string endingName(const ::testing::TestParamInfo<std::tuple<Case, End>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == End::clean ? "Clean" : "Killed");
}

// Waits until no process is left in `ns`: the killed relay's guard has
// done. False at the deadline.
bool emptied(const Netns& ns) {
  for (int i = 0; i < 250; ++i) {
    if (output("ip netns pids " + ns.name()).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class AtItsEnd : public ::testing::TestWithParam<std::tuple<Case, End>> {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_OFFLOAD();
    host.emplace("attach");
    ASSERT_TRUE(host->ok());
    // A wildcard relay attaches at both ends of a veth pair too, where
    // nobody else has anything.
    ASSERT_TRUE(host->ip("link add a0 type veth peer name a1") && host->ip("link set a0 up") &&
                host->ip("link set a1 up"));
    for (const auto& command : std::get<0>(GetParam()).before) ASSERT_TRUE(tcDoes(*host, command)) << command;
  }
  // The relay's filter, and what `meanwhile` had tc keep, while it runs.
  void whileOn(std::vector<std::string>& shown) {
    const auto slot = relaysFilter(*host, "lo");
    ASSERT_TRUE(slot) << tc(*host, "filter show dev lo ingress");
    for (const char* dev : {"a0", "a1"}) ASSERT_TRUE(relaysFilter(*host, dev)) << dev;
    if (const auto& meanwhile = std::get<0>(GetParam()).meanwhile) shown = meanwhile(*host, *slot);
  }
  std::optional<Netns> host;
};

TEST_P(AtItsEnd, OnlyTheRelaysOwnFilterAndQdiscGo) {
  const auto& [c, end] = GetParam();
  std::vector<std::string> shown;
  if (end == End::clean) {
    // Ended in the namespace, as its netlink requests go where they are made.
    InNetns in(*host);
    ASSERT_TRUE(in.ok());
    udpproxy::Options options;
    options.offload = true;
    std::optional<Relay> relay;
    relay.emplace("0.0.0.0:0", "127.0.0.1:9", options);
    ASSERT_NO_FATAL_FAILURE(whileOn(shown));
    relay.reset();
  } else {
    Child relay("/usr/sbin/ip", relayEnv("0.0.0.0:5400", "127.0.0.1:9", {{"TARNWICK_OFFLOAD", "1"}}),
                {"netns", "exec", host->name(), TARNWICK_BINARY});
    ASSERT_TRUE(relay.waitForLog("offload on")) << relay.err();
    ASSERT_NO_FATAL_FAILURE(whileOn(shown));
    relay.kill(SIGKILL);
    relay.wait();
    ASSERT_TRUE(emptied(*host)) << "the guard is still running";
  }
  const std::string ingress = tc(*host, "filter show dev lo ingress");
  const std::string egress = tc(*host, "filter show dev lo egress");
  EXPECT_EQ(ingress.find(" relay:["), std::string::npos) << ingress;
  for (const auto& text : shown) EXPECT_NE(ingress.find(text), std::string::npos) << text << " not in\n" << ingress;
  for (const auto& [hook, text] : c.kept)
    EXPECT_NE((hook == "ingress" ? ingress : egress).find(text), std::string::npos) << text << " not at " << hook;
  EXPECT_EQ(hasClsact(*host, "lo"), c.clsactLeft) << tc(*host, "qdisc show dev lo");
  for (const char* dev : {"a0", "a1"}) {
    EXPECT_FALSE(hasClsact(*host, dev)) << dev;
    EXPECT_EQ(tc(*host, std::string("filter show dev ") + dev + " ingress"), "") << dev;
  }
}

INSTANTIATE_TEST_SUITE_P(Beside, AtItsEnd,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(End::clean, End::killed)),
                         endingName);

// An L3 device carries no Ethernet header for the program to parse: with a
// wildcard listening address the relay passes over a tun device that is up,
// says so, and relays in the kernel across the veth pairs all the same.
class Unframed : public ::testing::TestWithParam<int> {};

TEST_P(Unframed, AnL3InterfaceIsPassedOverAndTheEthernetOnesRelay) {
  TARNWICK_REQUIRE_OFFLOAD();
  const bool v4 = GetParam() == AF_INET;
  Netns client("l3c"), relay("l3r"), target("l3t");
  ASSERT_TRUE(client.ok() && relay.ok() && target.ok());
  ASSERT_TRUE(link(client, "c0", relay, "rc0") && link(relay, "rt0", target, "t0"));
  const std::string clientIp = v4 ? "192.0.2.2" : "2001:db8:1::2", relayClientIp = v4 ? "192.0.2.1" : "2001:db8:1::1";
  const std::string relayTargetIp = v4 ? "198.51.100.1" : "2001:db8:2::1",
                    targetIp = v4 ? "198.51.100.2" : "2001:db8:2::2";
  const std::string tail = v4 ? "/24" : "/64 nodad";
  ASSERT_TRUE(client.ip("addr add " + clientIp + tail + " dev c0") &&
              relay.ip("addr add " + relayClientIp + tail + " dev rc0") &&
              relay.ip("addr add " + relayTargetIp + tail + " dev rt0") &&
              target.ip("addr add " + targetIp + tail + " dev t0"));
  ASSERT_TRUE(relay.ip("tuntap add mode tun name tun0") && relay.ip("link set tun0 up"));
  std::optional<Udp> server, user;
  {
    InNetns at(target);
    ASSERT_TRUE(at.ok());
    server.emplace(GetParam(), targetIp);
  }
  {
    InNetns at(client);
    ASSERT_TRUE(at.ok());
    user.emplace(GetParam(), clientIp);
  }
  InNetns at(relay);
  ASSERT_TRUE(at.ok());
  CapturedStderr log;
  udpproxy::Options options;
  options.offload = true;
  const std::string to = (v4 ? targetIp : "[" + targetIp + "]") + ":" + std::to_string(server->port());
  Relay r(v4 ? "0.0.0.0:0" : "[::]:0", to, options);
  ASSERT_TRUE(
      log.waitFor("offload on: established sessions relayed in the kernel at 3 interfaces; not at tun0 "
                  "(not Ethernet-framed), where datagrams take the sockets"))
      << log.text();
  EXPECT_EQ(tc(relay, "filter show dev tun0 ingress"), "");
  EXPECT_FALSE(hasClsact(relay, "tun0"));
  for (const char* dev : {"lo", "rc0", "rt0"}) EXPECT_TRUE(relaysFilter(relay, dev)) << dev;
  for (int i = 0; i < 5; ++i) {
    const std::string d = "datagram " + std::to_string(i);
    // The first two with the loops serving; the rest the kernel's alone.
    if (i == 2) r.stop();
    const auto e = exchange(*user, relayClientIp, r.port(), *server, d, "re " + d);
    ASSERT_TRUE(e.atTarget) << d;
    EXPECT_EQ(e.atTarget->data, d);
    EXPECT_EQ(ipText(e.atTarget->from), relayTargetIp);
    ASSERT_TRUE(e.reply) << d;
    EXPECT_EQ(e.reply->data, "re " + d);
    EXPECT_EQ(ipText(e.reply->from), relayClientIp);
  }
  const auto s = r.stats();
  EXPECT_EQ(s.in, 5u);
  EXPECT_EQ(s.out, 5u);
}

INSTANTIATE_TEST_SUITE_P(Family, Unframed, ::testing::Values(AF_INET, AF_INET6), familyName);

}  // namespace
