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

// What a datagram of a flow becomes, where it goes, and what the kernel
// learnt of it.
struct OffloadRewrite {
  struct OffloadFlow to;  // the flow it is relayed as
  __u32 cut;              // the longest payload relayed; the rest is cut
  __u32 toward_client;    // 1 for replies, 0 for the client's datagrams
  // Where datagrams of the flow arrive, and where the rewritten ones leave:
  // each learnt from the other direction's arrivals, 0 until then.
  __u32 in_ifindex;
  __u32 out_ifindex;
  __u64 last;   // when the kernel last relayed one, on CLOCK_MONOTONIC_COARSE
  __u64 owner;  // the loader's name for the session
};

// What the kernel relayed one way, per CPU: entry 0 of the map of counts
// for the clients' datagrams, 1 for the replies.
struct OffloadCounts {
  __u64 datagrams;
  __u64 bytes;
  __u64 cut;
  __u64 dropped;  // rewritten, but could not be sent on
};

#endif
