// SPDX-License-Identifier: Apache-2.0
// The in-kernel datapath: at tc ingress, relays the datagrams of the sessions
// the relay entered in its map, rewritten as its sockets would send them.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/pkt_cls.h>
#include <linux/udp.h>

// libbpf's helpers take the kernel's types, above.
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "offload_maps.h"

// A datagram the program does not relay goes on as it came: to the filters
// after this one (another relay's), then to the sockets.
#define PASS TC_ACT_UNSPEC
#define LOOPBACK 1
// A cut tail is summed this much at a time: a 64 KiB datagram in 128 steps.
#define CHUNK 512
#define CHUNKS 128

// Two entries a session, and a session a port of the upstream address:
// room for every port. The buckets are allocated whole, 16 bytes each, so
// no more are asked for; a session past it is left to the sockets.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 1 << 17);
  __type(key, struct OffloadFlow);
  __type(value, struct OffloadRewrite);
} flows SEC(".maps");

// A direction's counts in one value, so that a datagram looks them up once,
// by its direction: a pointer moved by a variable index would be refused on
// 6.1 to a loader without CAP_PERFMON.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, struct OffloadCounts);
} counts SEC(".maps");

struct chunk {
  __u8 b[CHUNK];
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct chunk);
} scratch SEC(".maps");

static __always_inline struct OffloadCounts *counters(__u32 toClient) {
  return bpf_map_lookup_elem(&counts, &toClient);
}

// A flow as a map key, written in whole words: a narrower store into a
// stack slot that the compiler had lent to a pointer is refused on 6.1 to a
// loader without CAP_PERFMON (the unit's). The last word holds both ports,
// as they stand in the datagram, and the family.
_Static_assert(sizeof(struct OffloadFlow) == 40, "a flow is five words");
union key {
  struct OffloadFlow flow;
  __u64 w[sizeof(struct OffloadFlow) / 8];
};

// The program that relays, reached through this map: the kernel empties it
// once no process holds the map any more, however the relay ended, so that a
// filter left attached after both the relay and its guard were killed acts
// for no session. A tail call costs a jump, where a lookup of something the
// process holds would cost calls on every datagram.
struct {
  __uint(type, BPF_MAP_TYPE_PROG_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} life SEC(".maps");

// A cut tail's sum, taken a chunk at a time by bpf_loop: the verifier
// checks one chunk, where a loop of its own it would walk in every
// iteration, past 6.1's limit of a million instructions.
struct tail {
  struct __sk_buff *skb;
  struct chunk *buf;
  __u64 from;   // where the tail starts
  __u64 total;  // its length
  __s64 sum;    // negative once a chunk could not be read or summed
};

static long sum_chunk(__u64 i, void *data) {
  struct tail *t = data;
  const __u64 done = i * CHUNK;
  if (done >= t->total) return 1;
  __u64 rest = t->total - done;
  if (rest > CHUNK) rest = CHUNK;
  // rest itself (1 to CHUNK), in a form whose bounds older verifiers
  // (6.1's) follow: they learn no lower bound from a test against zero.
  const __u64 n = ((rest - 1) & (CHUNK - 1)) + 1;
  if (bpf_skb_load_bytes(t->skb, t->from + done, t->buf->b, n) != 0) {
    t->sum = -1;
    return 1;
  }
  // Summed in words: the whole ones, then the last bytes, if any, in a word
  // of their own padded with zeros, which add nothing. (A store at a
  // variable place in the buffer would be refused on 6.1 to a loader
  // without CAP_PERFMON.)
  const __u64 whole = n & ~3ULL;
  t->sum = bpf_csum_diff((__be32 *)t->buf->b, whole, 0, 0, (__wsum)t->sum);
  if (t->sum < 0 || (n & 3) == 0) return t->sum < 0;
  __u32 word = 0;
  const __u64 bytes = (((n & 3) - 1) & 3) + 1;
  if (bpf_skb_load_bytes(t->skb, t->from + done + whole, &word, bytes) != 0) {
    t->sum = -1;
    return 1;
  }
  t->sum = bpf_csum_diff(&word, sizeof word, 0, 0, (__wsum)t->sum);
  return t->sum < 0;
}

// The sum of the `total` bytes at `from`, or -1. A function of its own, so
// that no stack slot that held the loop's pointers is used for anything
// else afterwards, which the verifier refuses to a loader without
// CAP_PERFMON (the unit's).
static __noinline __s64 tail_sum(struct __sk_buff *skb, struct chunk *buf, __u64 from, __u64 total) {
  struct tail t = {.skb = skb, .buf = buf, .from = from, .total = total};
  if (bpf_loop(CHUNKS, sum_chunk, &t, 0) < 0) return -1;
  return t.sum;
}

// Cuts the datagram at `udp` (of `length` bytes with its header) to `keep`
// bytes, with the lengths and the checksum put right. The checksum helpers
// know how the packet's checksum stands: a CHECKSUM_PARTIAL one (loopback,
// veth) holds the pseudo-header's sum only, which the new length alone
// changes; a complete one loses the cut bytes' sum too.
static __always_inline int cut(struct __sk_buff *skb, int v6, __u32 udp, __u32 length, __u32 keep) {
  __u32 zero = 0;
  struct chunk *buf = bpf_map_lookup_elem(&scratch, &zero);
  if (!buf) return -1;
  const __s64 removed = tail_sum(skb, buf, udp + keep, length - keep);
  if (removed < 0) return -1;
  if (bpf_skb_change_tail(skb, udp + keep, 0) != 0) return -1;
  // Nothing is left unchanged from here: a failure drops the datagram.
  const __u32 check = udp + offsetof(struct udphdr, check);
  const __be16 oldLength = bpf_htons(length), newLength = bpf_htons(keep);
  if (v6) {
    const __be16 payload = newLength;
    // Told to a checksum of the whole packet where there is one.
    if (bpf_skb_store_bytes(skb, ETH_HLEN + offsetof(struct ipv6hdr, payload_len), &payload, 2, BPF_F_RECOMPUTE_CSUM))
      return -2;
  } else {
    const __be16 oldTotal = bpf_htons(length + sizeof(struct iphdr)), newTotal = bpf_htons(keep + sizeof(struct iphdr));
    if (bpf_l3_csum_replace(skb, ETH_HLEN + offsetof(struct iphdr, check), oldTotal, newTotal, 2)) return -2;
    if (bpf_skb_store_bytes(skb, ETH_HLEN + offsetof(struct iphdr, tot_len), &newTotal, 2, 0)) return -2;
  }
  // The length is in the pseudo-header and in the UDP header both.
  if (bpf_l4_csum_replace(skb, check, oldLength, newLength, BPF_F_PSEUDO_HDR | BPF_F_MARK_MANGLED_0 | 2)) return -2;
  if (bpf_l4_csum_replace(skb, check, oldLength, newLength, BPF_F_MARK_MANGLED_0 | 2)) return -2;
  if (bpf_l4_csum_replace(skb, check, 0, (__u32)removed, BPF_F_MARK_MANGLED_0)) return -2;
  if (bpf_skb_store_bytes(skb, udp + offsetof(struct udphdr, len), &newLength, 2, 0)) return -2;
  return 0;
}

// Ones' complement sums as the kernel's csum_partial makes them, in the
// program itself: each helper call costs more than the arithmetic.
static __always_inline __u32 fold32(__u64 sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  return (__u32)sum;
}

static __always_inline __u16 fold16(__u32 sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__u16)sum;
}

// Rewrites the datagram at `udp` as the relay's sockets would send it, in
// place: its addresses and ports (in an IPv4 datagram without options and in
// an IPv6 one without extension headers, both addresses and both ports are
// one run of words), and the fields the sending socket sets rather than the
// client: the TTL or hop limit, a TOS or traffic class of 0 and, in IPv4,
// DF. The IPv4 header's sum is the program's to mend; the UDP one is left to
// the helpers, which know how the packet's sum stands (a CHECKSUM_PARTIAL
// one holds the pseudo-header's sum alone, where a port counts for nothing).
static __always_inline int rewrite(struct __sk_buff *skb, int v6, __u32 udp, const struct OffloadRewrite *r) {
  void *data = (void *)(long)skb->data, *end = (void *)(long)skb->data_end;
  const struct OffloadFlow *to = &r->to;
  __u64 addresses = 0, ports = 0;
  if (v6) {
    struct ipv6hdr *ip = data + ETH_HLEN;
    __u32 *w = data + ETH_HLEN + offsetof(struct ipv6hdr, saddr);
    if ((void *)(ip + 1) > end || (void *)(w + 9) > end) return -1;
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      addresses += (__u32)~w[i] + (__u64)to->src[i];
      addresses += (__u32)~w[4 + i] + (__u64)to->dst[i];
      w[i] = to->src[i];
      w[4 + i] = to->dst[i];
    }
    const __u32 p = to->sport | (__u32)to->dport << 16;
    ports = (__u32)~w[8] + (__u64)p;
    w[8] = p;
    // The flow label stays: a label of the client's flow, as steady. The
    // words changed outside the pseudo-header are told to a checksum of the
    // whole packet, where the interface gave one (CHECKSUM_COMPLETE).
    __u32 *h = data + ETH_HLEN;
    const __u32 before0 = h[0], before1 = h[1];
    ip->priority = 0;
    ip->flow_lbl[0] &= 0x0f;
    ip->hop_limit = r->hops;
    // Most clients send what the sockets would: nothing to tell then.
    if (h[0] != before0 || h[1] != before1)
      bpf_csum_update(skb, fold32((__u64)(__u32)~before0 + h[0] + (__u32)~before1 + h[1]));
  } else {
    struct iphdr *ip = data + ETH_HLEN;
    __u32 *w = data + ETH_HLEN + offsetof(struct iphdr, saddr);
    __u16 *h = data + ETH_HLEN;
    if ((void *)(ip + 1) > end || (void *)(w + 3) > end) return -1;
    addresses = (__u32)~w[0] + (__u64)to->src[0] + (__u32)~w[1] + (__u64)to->dst[0];
    const __u32 p = to->sport | (__u32)to->dport << 16;
    ports = (__u32)~w[2] + (__u64)p;
    w[0] = to->src[0];
    w[1] = to->dst[0];
    w[2] = p;
    // The words of TOS, DF and TTL, before and after, for the header's sum.
    __u64 fields = (__u16)~h[0] + (__u16)~h[3] + (__u16)~h[4];
    ip->tos = 0;
    ip->frag_off = r->df ? bpf_htons(0x4000) : 0;
    ip->ttl = r->hops;
    fields += (__u64)h[0] + h[3] + h[4];
    ip->check = (__u16)~fold16(fold32((__u64)fold32(addresses) + fold32(fields) + (__u32)(__u16)~ip->check));
  }
  const __u32 check = udp + offsetof(struct udphdr, check);
  if (bpf_l4_csum_replace(skb, check, 0, fold32(addresses), BPF_F_PSEUDO_HDR | BPF_F_MARK_MANGLED_0)) return -1;
  if (bpf_l4_csum_replace(skb, check, 0, fold32(ports), BPF_F_MARK_MANGLED_0)) return -1;
  return 0;
}

// Passes the datagram on to whatever else is attached, and the sockets,
// once the relay has gone: its process held the only way to the program
// that relays.
SEC("tc")
int relay(struct __sk_buff *skb) {
  bpf_tail_call(skb, &life, 0);
  return PASS;
}

SEC("tc")
int relay_sessions(struct __sk_buff *skb) {
  // A packet of several datagrams (GSO, GRO) is the sockets' to split, and
  // a tagged frame its VLAN interface's, not the parent's it is seen on.
  if (skb->gso_size != 0 || skb->gso_segs > 1 || skb->vlan_present) return PASS;
  // Attached only where frames carry an Ethernet header (loopback's is
  // zeros): the family is the packet's own, the header's must agree.
  void *data = (void *)(long)skb->data, *end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > end || eth->h_proto != skb->protocol) return PASS;
  union key seen;
  __u64 family;
  // Found at a constant offset in each branch: a variable one added to a
  // packet pointer is refused on 6.1 to a loader without CAP_PERFMON.
  struct udphdr *uh;
  __u32 udp, length, header;
  int v6;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    struct iphdr *ip = (void *)(eth + 1);
    if ((void *)(ip + 1) > end) return PASS;
    // No options, no fragment, and nothing past the datagram.
    if (ip->version != 4 || ip->ihl != 5 || ip->protocol != IPPROTO_UDP || (ip->frag_off & bpf_htons(0x3fff)))
      return PASS;
    const __u32 total = bpf_ntohs(ip->tot_len);
    if (total != skb->len - ETH_HLEN || total < sizeof *ip + sizeof(struct udphdr)) return PASS;
    family = 4;
    seen.w[0] = ip->saddr;
    seen.w[1] = 0;
    seen.w[2] = ip->daddr;
    seen.w[3] = 0;
    udp = ETH_HLEN + sizeof *ip;
    uh = (void *)(ip + 1);
    length = total - sizeof *ip;
    header = sizeof *ip;
    v6 = 0;
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr *ip = (void *)(eth + 1);
    if ((void *)(ip + 1) > end) return PASS;
    // An extension header (a fragment's among them) is the sockets' to read.
    if (ip->version != 6 || ip->nexthdr != IPPROTO_UDP) return PASS;
    length = bpf_ntohs(ip->payload_len);
    if (length + sizeof *ip != skb->len - ETH_HLEN || length < sizeof(struct udphdr)) return PASS;
    family = 6;
    const __u64 *a = (const void *)&ip->saddr;
    seen.w[0] = a[0];
    seen.w[1] = a[1];
    seen.w[2] = a[2];
    seen.w[3] = a[3];
    udp = ETH_HLEN + sizeof *ip;
    uh = (void *)(ip + 1);
    header = sizeof *ip;
    v6 = 1;
  } else {
    return PASS;
  }
  if ((void *)(uh + 1) > end) return PASS;
  if (bpf_ntohs(uh->len) != length) return PASS;
  seen.w[4] = *(const __u32 *)uh | family << 32;
  struct OffloadRewrite *r = bpf_map_lookup_elem(&flows, &seen.flow);
  if (!r) return PASS;
  const __u32 toClient = r->toward_client != 0;
  struct OffloadCounts *c = counters(toClient);
  if (!c) return PASS;
  // Taken only from the interface the route to its sender goes by: a
  // datagram of the flow from anywhere else is forged, routed in a way the
  // session was not entered for, or seen on a lower device on its way up
  // to the one it is taken from; the kernel's own checks and the sockets
  // judge it as they would without the program, uncounted here.
  if (skb->ifindex != r->in_ifindex) return PASS;
  __u32 payload = length - sizeof(struct udphdr);
  const int over = payload > r->cut;
  if (over) payload = r->cut;
  // Too long to leave whole: the sockets fragment it, or learn why not.
  if (header + sizeof(struct udphdr) + payload > r->mtu) goto passed;
  const __u32 out = r->out_ifindex;
  // Delivered here from another interface only in IPv6, whose input
  // routing takes a local source there; IPv4's drops it as a martian (the
  // loader enters no such IPv4 flow).
  if (out == LOOPBACK && skb->ifindex != LOOPBACK && !v6) goto passed;

  if (over) {
    const int e = cut(skb, v6, udp, length, r->cut + sizeof(struct udphdr));
    if (e == -1) goto passed;
    if (e != 0) goto dropped;
  }
  if (rewrite(skb, v6, udp, r) != 0) goto dropped;
  // Into loopback from another interface, addressed to it.
  const int intoLoopback = out == LOOPBACK && skb->ifindex != LOOPBACK;
  if (intoLoopback) {
    const __u8 none[ETH_ALEN] = {};
    if (bpf_skb_store_bytes(skb, 0, none, ETH_ALEN, 0) != 0) goto dropped;
  }
  // A tick's resolution does for the sweep's rule of minutes, and the
  // coarse clock costs no clock source read. A stamp written only when it
  // changes leaves the entry's line shared between the cores that read it.
  const __u64 now = bpf_ktime_get_coarse_ns();
  if (r->last != now) r->last = now;
  c->datagrams += 1;
  c->bytes += payload;
  if (over) c->cut += 1;
  // On loopback as it is, its route to a local socket kept; from another
  // interface routed anew there.
  if (intoLoopback) return bpf_redirect(LOOPBACK, BPF_F_INGRESS);
  if (out == LOOPBACK) return TC_ACT_OK;
  return bpf_redirect_neigh(out, 0, 0, 0);
passed:
  c->passed += 1;
  return PASS;
dropped:
  c->dropped += 1;
  return TC_ACT_SHOT;
}

char LICENSE[] SEC("license") = "Apache-2.0";
