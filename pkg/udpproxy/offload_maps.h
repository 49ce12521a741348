// SPDX-License-Identifier: Apache-2.0
// The maps that the in-kernel datapath and its loader share: written in C,
// so that both the BPF program and the library read the same layout.
#ifndef TARNWICK_OFFLOAD_MAPS_H
#define TARNWICK_OFFLOAD_MAPS_H

#include <linux/types.h>

// One direction of a session's flow as a datagram carries it: addresses and
// ports in network order, an IPv4 address in the first word of four.
struct OffloadFlow {
  __u32 src[4];
  __u32 dst[4];
  __u16 sport;
  __u16 dport;
  __u32 family;  // 4 or 6
};

// What a datagram of a flow becomes, where it may arrive and leave, and
// when the kernel last relayed one. Every field but `last` is the loader's,
// from the routes to both ends when the session was entered: nothing a
// datagram carries moves a session.
struct OffloadRewrite {
  struct OffloadFlow to;  // the flow it is relayed as
  __u32 cut;              // the longest payload relayed; the rest is cut
  __u32 toward_client;    // 1 for replies, 0 for the client's datagrams
  __u32 in_ifindex;       // the one interface its datagrams are taken from
  __u32 out_ifindex;      // where the rewritten ones leave; loopback: delivered here
  __u32 mtu;              // the longest IP datagram the way out takes whole
  __u8 hops;              // the TTL or hop limit the relay's sockets send with
  __u8 df;                // 1 where an IPv4 datagram leaves with DF, as the sockets send it
  __u8 pad[2];
  __u64 last;   // when the kernel last relayed one, on CLOCK_MONOTONIC_COARSE
  __u64 owner;  // the session's id, never used again for another
};

// What the kernel relayed one way, per CPU: entry 0 of the map of counts
// for the clients' datagrams, 1 for the replies.
struct OffloadCounts {
  __u64 datagrams;
  __u64 bytes;
  __u64 cut;
  __u64 dropped;  // rewritten, but could not be sent on
  __u64 passed;   // of a session in the map, too long for the way out: left to the sockets as it came
};

#endif
