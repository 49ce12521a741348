#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A real unbound behind the relay, in namespaces of the test's own, sees each
# client as itself, so that its access list and query log act on the clients
# and not on the relay: told by the PROXY header (proxy-v2), and by upstream
# sockets bound to the clients' own addresses (transparent), over IPv4 and
# IPv6.
set -euo pipefail
tarnwick=$1
# shellcheck source-path=SCRIPTDIR source=servers.sh
. "${0%/*}/servers.sh"
skip() {  # a reason: skipped, or failed under CI, which has root and every tool
  if [ "${CI:-}" = true ]; then echo "FAIL: $*"; exit 1; fi
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
servers_init ip nft unbound dig
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }
waitfor() {  # a log file, a text, and at most five seconds
  for _ in $(seq 50); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no '$2' in $1"
}
# The port that a process's only UDP socket is bound to, read from the
# table of its own namespace (/proc/PID/net/udp or udp6: /proc/net is the
# reader's), once it is (at most five seconds): the relay says it is
# initialized before it binds.
boundport() {  # a process, a table (udp, udp6)
  local inodes ports
  for _ in $(seq 50); do
    [ -d "/proc/$1" ] || fail "process $1 has exited" >&2
    inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | paste -sd' ')
    ports=$(awk -v inodes="$inodes" 'BEGIN { n = split(inodes, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
      FNR > 1 && ($10 in want) { split($2, a, ":"); print a[2] }' "/proc/$1/net/$2" 2>/dev/null | sort -u)
    case $ports in
      "") sleep 0.1 ;;
      *[!0-9A-F]*) fail "process $1 has several UDP ports in $2: $ports" >&2 ;;
      *) echo $((16#$ports)); return 0 ;;
    esac
  done
  fail "process $1 bound no UDP port in $2" >&2
}

# Three hosts: the clients (two addresses of each family), the relay, and
# the target, whose route to the clients goes through the relay's host.
#   clients c0 198.51.100.10, .20      2001:db8:c::10, ::20
#   relay   r0 198.51.100.1            2001:db8:c::1
#           r1 192.0.2.1               2001:db8:d::1
#   target  t1 192.0.2.53              2001:db8:d::53
clients=tw-dnsc-$$ relay=tw-dnsr-$$ target=tw-dnst-$$
namespaces=("$clients" "$relay" "$target")
cleanup() {
  local n p
  # Anything of the test's still in its namespaces would keep them alive.
  for n in "${namespaces[@]}"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  servers_cleanup
  for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 1' INT TERM
at() { local n=$1; shift; ip netns exec "$n" "$@"; }
for n in "${namespaces[@]}"; do
  ip netns add "$n" 2>"$work/netns.log" || skip "ip netns add: $(cat "$work/netns.log")"
  ip -n "$n" link set lo up
done
ip -n "$clients" link add c0 type veth peer name r0 netns "$relay"
ip -n "$relay" link add r1 type veth peer name t1 netns "$target"
# No duplicate address detection, so that every IPv6 address, link-local
# ones too, is usable as soon as its link is up.
link() {  # a namespace, an interface, its addresses
  local n=$1 dev=$2 a
  shift 2
  at "$n" sysctl -qw "net.ipv6.conf.$dev.accept_dad=0"
  for a in "$@"; do
    case $a in
      *:*) ip -n "$n" addr add "$a" dev "$dev" nodad ;;
      *) ip -n "$n" addr add "$a" dev "$dev" ;;
    esac
  done
  ip -n "$n" link set "$dev" up
}
link "$clients" c0 198.51.100.10/24 198.51.100.20/24 2001:db8:c::10/64 2001:db8:c::20/64
link "$relay" r0 198.51.100.1/24 2001:db8:c::1/64
link "$relay" r1 192.0.2.1/24 2001:db8:d::1/64
link "$target" t1 192.0.2.53/24 2001:db8:d::53/64
ip -n "$target" route add default via 192.0.2.1
ip -n "$target" -6 route add default via 2001:db8:d::1
at "$relay" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
for n in "${namespaces[@]}"; do
  for _ in $(seq 50); do
    [ -z "$(ip -n "$n" -6 addr show tentative)" ] && break
    sleep 0.1
  done
  [ -z "$(ip -n "$n" -6 addr show tentative)" ] || fail "tentative addresses in $n: $(ip -n "$n" -6 addr show tentative)"
done

# An unbound in the target's namespace on PORT: a zone of the test's own, an
# access list that allows one client of each family and refuses the other,
# and every query it takes logged with the client's address. The list allows
# the relay's own addresses too, as unbound asks of a proxy before it reads
# the header: so a refusal comes from the client's address alone. unbound
# logs the queries it refuses only at verbosity 4, which for a local zone is
# a few lines a query.
unbound_start() {  # a name, a port, lines of its own
  cat >"$work/$1.conf" <<CONF
server:
  interface: 192.0.2.53@$2
  interface: 2001:db8:d::53@$2
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/$1.pid"
  use-syslog: no
  logfile: "$work/$1.log"
  verbosity: 4
  log-queries: yes
  access-control: 192.0.2.1 allow
  access-control: 2001:db8:d::1 allow
  access-control: 198.51.100.10 allow
  access-control: 198.51.100.20 refuse
  access-control: 2001:db8:c::10 allow
  access-control: 2001:db8:c::20 refuse
  module-config: "iterator"
  local-zone: "tarnwick.test." static
  local-data: "a.tarnwick.test. 300 IN A 192.0.2.7"
$3
remote-control:
  control-enable: no
CONF
  ip netns exec "$target" unbound -d -c "$work/$1.conf" >"$work/$1.out.log" 2>&1 &
  pids+=($!)
  waitfor "$work/$1.log" "start of service"
}
# A relay in the relay's namespace, to a target of the listen's family.
relay_start() {  # a name, a mode, a listen address, a target
  TARNWICK_PORT=$3:0 TARNWICK_TARGET=$4 TARNWICK_CLIENT_ADDRESS=$2 ip netns exec "$relay" "$tarnwick" 2>"$work/$1.log" &
  pids+=($!)
}
# dig from a client's ADDRESS to the relay's: the answer's status and the
# address it gives, if any.
ask() {  # a client's address, the relay's address, its port
  local out
  out=$(at "$clients" dig +tries=2 +time=2 +noall +comments +answer -b "$1" "@$2" -p "$3" a.tarnwick.test A) ||
    fail "dig from $1 through $2 port $3: $out" >&2
  echo "$(sed -n 's/.*status: \([A-Z]*\),.*/\1/p' <<<"$out") $(awk '$4 == "A" { print $5 }' <<<"$out")"
}
# Each client of each family through the relay: the one the list allows is
# answered, the one it refuses is refused, and the log names both, and
# neither of the relay's addresses.
verdicts() {  # a mode, the unbound's name, the IPv4 relay's port, the IPv6 relay's
  local got a
  got=$(ask 198.51.100.10 198.51.100.1 "$3")
  [ "$got" = "NOERROR 192.0.2.7" ] || fail "$1: 198.51.100.10, allowed, got '$got'"
  got=$(ask 198.51.100.20 198.51.100.1 "$3")
  [ "$got" = "REFUSED " ] || fail "$1: 198.51.100.20, refused, got '$got'"
  got=$(ask 2001:db8:c::10 2001:db8:c::1 "$4")
  [ "$got" = "NOERROR 192.0.2.7" ] || fail "$1: 2001:db8:c::10, allowed, got '$got'"
  got=$(ask 2001:db8:c::20 2001:db8:c::1 "$4")
  [ "$got" = "REFUSED " ] || fail "$1: 2001:db8:c::20, refused, got '$got'"
  for a in 198.51.100.10 2001:db8:c::10; do
    grep -qF "info: $a a.tarnwick.test. A IN" "$work/$2.log" || fail "$1: $2.log names no query of $a"
  done
  for a in 198.51.100.20 2001:db8:c::20; do
    grep -qF "refused query from $a port " "$work/$2.log" || fail "$1: $2.log names no refusal of $a"
  done
  for a in 192.0.2.1 2001:db8:d::1; do
    if grep -E "(info:|refused query from) $a " "$work/$2.log"; then fail "$1: $2.log names the relay's $a"; fi
  done
  echo "$1: 198.51.100.10 and 2001:db8:c::10 answered, 198.51.100.20 and 2001:db8:c::20 refused, each logged as itself"
}

# proxy-v2: an unbound that reads the header on its port.
unbound_start unbound-proxy 5300 "  proxy-protocol-port: 5300"
relay_start proxy4 proxy-v2 198.51.100.1 192.0.2.53:5300
proxy4=$(boundport "$!" udp)
relay_start proxy6 proxy-v2 '[2001:db8:c::1]' '[2001:db8:d::53]:5300'
proxy6=$(boundport "$!" udp6)
verdicts proxy-v2 unbound-proxy "$proxy4" "$proxy6"

# transparent: an unbound with no word of the relay, which answers the
# clients' own addresses through its route by the relay's host; there the
# replies to the relay's sockets bound to clients' addresses are marked and
# delivered locally, not forwarded on to the clients.
at "$relay" nft -f - <<'NFT'
table inet tarnwick {
  chain transparent {
    type filter hook prerouting priority mangle;
    meta l4proto udp socket transparent 1 meta mark set 0x1 accept
  }
}
NFT
ip -n "$relay" rule add fwmark 1 lookup 100
ip -n "$relay" route add local 0.0.0.0/0 dev lo table 100
ip -n "$relay" -6 rule add fwmark 1 lookup 100
ip -n "$relay" -6 route add local ::/0 dev lo table 100
unbound_start unbound-plain 53 ""
relay_start transparent4 transparent 198.51.100.1 192.0.2.53:53
transparent4=$(boundport "$!" udp)
relay_start transparent6 transparent '[2001:db8:c::1]' '[2001:db8:d::53]:53'
transparent6=$(boundport "$!" udp6)
verdicts transparent unbound-plain "$transparent4" "$transparent6"

for f in proxy4 proxy6 transparent4 transparent6; do
  [ "$(grep -vc 'tarnwick initialized' "$work/$f.log")" -eq 0 ] || fail "$f logged: $(cat "$work/$f.log")"
done
echo "clientaddress_dns: ok"
