#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Real protocols through the built relay, on loopback: DNS from a real server
# (unbound, with a zone of this test's own) to dig and dnsperf, over IPv4 and
# IPv6, and syslog from logger. Each service is started here and stopped at
# the end.
set -euo pipefail
tarnwick=$1
. "${0%/*}/servers.sh"
servers_init unbound dig dnsperf logger python3
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }
waitfor() {  # a log file, a text, and at most five seconds
  for _ in $(seq 50); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "no '$2' in $1"
}
# Every server here binds port 0 and the system chooses its port, so that
# none can be taken by another program between choosing and binding. The
# port is read back from the system's table of UDP sockets (/proc/net/udp
# or udp6): the one that the process's sockets are bound to, once they are
# (at most five seconds). The relay says it is initialized before it binds,
# so its clients wait for this too.
boundport() {  # a process, a table
  local inodes ports
  for _ in $(seq 50); do
    inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | paste -sd' ')
    ports=$(awk -v inodes="$inodes" 'BEGIN { n = split(inodes, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
      FNR > 1 && ($10 in want) { split($2, a, ":"); print a[2] }' "$2" | sort -u)
    case $ports in
      "") sleep 0.1 ;;
      *[!0-9A-F]*) fail "process $1 has several UDP ports in $2: $ports" >&2 ;;
      *) echo $((16#$ports)); return 0 ;;
    esac
  done
  fail "process $1 bound no UDP port in $2" >&2
}

big=$(python3 -c 'print(" ".join(chr(34) + "%03d" % i + "x" * 246 + chr(34) for i in range(6)))')
cat > "$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@0
  interface: ::1@0
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 1
  access-control: 127.0.0.0/8 allow
  access-control: ::1 allow
  module-config: "iterator"
  max-udp-size: 4096
  local-zone: "tarnwick.test." static
  local-data: "a.tarnwick.test. 300 IN A 192.0.2.7"
  local-data: "six.tarnwick.test. 300 IN AAAA 2001:db8::7"
  local-data: 'big.tarnwick.test. 300 IN TXT $big'
remote-control:
  control-enable: no
CONF
unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
pids+=($!)
waitfor "$work/unbound.log" "start of service"
dns=$(boundport "$!" /proc/net/udp)
dns6=$(boundport "$!" /proc/net/udp6)

TARNWICK_PORT=127.0.0.1:0 TARNWICK_TARGET=127.0.0.1:$dns "$tarnwick" 2>"$work/relay4.log" &
pids+=($!)
relay4=$(boundport "$!" /proc/net/udp)
TARNWICK_PORT=[::1]:0 TARNWICK_TARGET=[::1]:$dns6 "$tarnwick" 2>"$work/relay6.log" &
pids+=($!)
relay6=$(boundport "$!" /proc/net/udp6)

# dig gets the zone's answers through the relay, on both families.
a=$(dig +short +tries=3 +time=2 @127.0.0.1 -p "$relay4" a.tarnwick.test A)
[ "$a" = "192.0.2.7" ] || fail "dig over IPv4 answered '$a'"
aaaa=$(dig +short +tries=3 +time=2 @::1 -p "$relay6" six.tarnwick.test AAAA)
[ "$aaaa" = "2001:db8::7" ] || fail "dig over IPv6 answered '$aaaa'"

# An answer longer than 1024 bytes: the client receives its first 1024 bytes,
# which is no whole DNS message (dig reports it malformed).
python3 - "$dns" "$relay4" <<'PY' || fail "long answer"
import socket, struct, sys
dns, relay = int(sys.argv[1]), int(sys.argv[2])
name = b"".join(bytes([len(l)]) + l for l in b"big.tarnwick.test".split(b".")) + b"\0"
# One question, TXT, with an EDNS0 record offering 4096-byte answers.
query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 1) + name + struct.pack("!HH", 16, 1) \
    + b"\0" + struct.pack("!HHIH", 41, 4096, 0, 0)
def ask(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(3):
        s.sendto(query, ("127.0.0.1", port))
        try:
            return s.recv(65536)
        except socket.timeout:
            pass
    raise SystemExit(f"no answer on port {port}")
direct, relayed = ask(dns), ask(relay)
print(f"long answer: {len(direct)} bytes from the server, {len(relayed)} through the relay")
assert len(direct) > 1024, len(direct)
assert relayed == direct[:1024], "the relayed answer is not the first 1024 bytes"
PY

# dnsperf for a few seconds: every query answered.
for _ in $(seq 100); do echo "a.tarnwick.test A"; done >"$work/queries"
dnsperf -s 127.0.0.1 -p "$relay4" -d "$work/queries" -l 3 -c 8 -Q 5000 >"$work/dnsperf.log" 2>&1 ||
  fail "dnsperf failed"
grep -q "Queries lost:         0 " "$work/dnsperf.log" || fail "dnsperf lost queries: $(grep 'Queries' "$work/dnsperf.log")"
grep -E "Queries (sent|completed|lost)" "$work/dnsperf.log"

# syslog: logger's message arrives whole at a receiver behind the relay.
python3 - >"$work/sink.out" 2>"$work/sink.log" <<'PY' &
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(10)
print(s.recv(65536).decode(), flush=True)
PY
pids+=($!)
sink=$(boundport "$!" /proc/net/udp)
TARNWICK_PORT=127.0.0.1:0 TARNWICK_TARGET=127.0.0.1:$sink "$tarnwick" 2>"$work/relay514.log" &
pids+=($!)
relay514=$(boundport "$!" /proc/net/udp)
message="tarnwick test $$ $(date +%s%N): all of it, intact"
logger --udp --server 127.0.0.1 --port "$relay514" --rfc5424 --tag tarnwick-test "$message"
waitfor "$work/sink.out" "$message"
grep -q "^<13>1 .* tarnwick-test .*$message\$" "$work/sink.out" || fail "syslog arrived as: $(cat "$work/sink.out")"

for f in relay4 relay6 relay514; do
  [ "$(grep -vc 'tarnwick initialized' "$work/$f.log")" -eq 0 ] || fail "$f logged: $(cat "$work/$f.log")"
done
echo "protocols: ok"
