#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sending as the clients (TARNWICK_CLIENT_ADDRESS=transparent) under a real
# systemd, turned on as an operator does. Set in /etc/default/tarnwick
# alone, the unit's hardening denies CAP_NET_RAW: the start fails in one
# line, with status 1, which systemd does not restart. With the package's
# example drop-in copied in unchanged, daemon-reload and restart, the relay
# runs as its dynamic user with CAP_NET_RAW beside CAP_NET_BIND_SERVICE
# and nothing more, and a client in a namespace of the test's own reaches a
# target on the relay's loopback from its own address and port, and hears
# the answer from the address it sent to; a client on the relay's own host
# is refused, and the relay serves on. The container is on the host's
# network, so the relay is given a namespace of its own (PrivateNetwork=yes,
# the test's drop-in), where the target runs too; the host's links, rules
# and routes must end as they began.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=container.sh
. "$(dirname "$0")/container.sh"
container_init "$1" "$2" ip nsenter unshare

show() { ctr sd systemctl show -p "$1" --value tarnwick; }
dropins=/etc/systemd/system/tarnwick.service.d
# The veth pair between the relay's namespace and the client's: named for
# this run, so that the host's links can be searched for it.
relay_if=twr$$ client_if=twc$$
# What the test could change of the host's network, were it to reach it.
host_net() {
  ip -o link show | awk -F': ' '{print $2}' | grep -E "^($relay_if|$client_if)(@|\$)" || true
  ip rule show
  ip route show table 100 2>&1 || true  # none there: an error, the same each time
}
host_before=$(host_net)

# podman's default capabilities lack NET_RAW: without it the unit's
# ambient one would be silently dropped and the drop-in's start refused
# (NET_ADMIN as for the offload test's namespaces).
TARNWICK_BOOT_CAPS="NET_ADMIN NET_RAW" boot_package sd
pm cp "$deb" sd:/root/tarnwick.deb
ctr sd dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i"

# Nothing else is in the relay's namespace: fixed ports are free there, the
# relay's below 1024, which its capability lets it bind. It listens on
# every address, as the client's link is made only once the relay runs, in
# the namespace its start gave it.
port=700 target=7007
client_addr=198.51.100.10 relay_addr=198.51.100.1
ctr sd sh -c "printf 'TARNWICK_PORT=:$port\nTARNWICK_TARGET=127.0.0.1:$target\n' >>/etc/default/tarnwick"
ctr sd mkdir -p "$dropins"
ctr sd sh -c "printf '# Only for the test: a namespace of its own, so that the relay and\n# the test'\''s links and routes are none of the host'\''s.\n[Service]\nPrivateNetwork=yes\n' >$dropins/test-netns.conf"

restart() {
  ctr sd sh -c 'systemctl daemon-reload && systemctl restart tarnwick' >>"$work/systemctl.log" 2>&1
}
# This start's lines (the relay's own: systemd's carry no such field).
journal() { ctr sd journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$(show InvocationID)"; }
needs_cap='env TARNWICK_CLIENT_ADDRESS transparent: needs CAP_NET_RAW or CAP_NET_ADMIN (Operation not permitted)'
logged() { journal | grep -qF "$1"; }

# As an operator would first try it: the setting alone, in the settings
# file. The unit's bounding set has no CAP_NET_RAW, so the relay cannot
# bind as its clients, and says so rather than send as itself.
ctr sd sh -c "echo TARNWICK_CLIENT_ADDRESS=transparent >>/etc/default/tarnwick"
ctr sd systemctl daemon-reload
# The relay never starts on the host's network.
[ "$(show PrivateNetwork)" = yes ] || fail "the test's drop-in gave no namespace of its own"
if restart; then fail "tarnwick started with TARNWICK_CLIENT_ADDRESS=transparent and no drop-in"; fi
[ -n "$(show InvocationID)" ] || fail "the failed start has no invocation"
waituntil 10 logged "$needs_cap" || fail "without the drop-in, tarnwick said: $(journal)"
# Status 1 is not restarted (RestartPreventExitStatus=1): ten times
# RestartSec=100ms later it has not been tried again.
sleep 1
[ "$(show ActiveState)" = failed ] || fail "without the drop-in, tarnwick is $(show ActiveState)"
[ "$(show Result)" = exit-code ] || fail "without the drop-in, tarnwick ended by $(show Result)"
[ "$(show ExecMainStatus)" = 1 ] || fail "without the drop-in, tarnwick exited $(show ExecMainStatus)"
[ "$(show NRestarts)" = 0 ] || fail "without the drop-in, tarnwick was restarted $(show NRestarts) times"
mapfile -t lines < <(journal)
((${#lines[@]} == 1)) || fail "without the drop-in, tarnwick said more than one line: $(journal)"
[[ "${lines[0]}" =~ ^[0-9/]{10}\ [0-9:]{8}\ (.*)$ && "${BASH_REMATCH[1]}" == "$needs_cap" ]] ||
  fail "without the drop-in, tarnwick said: ${lines[0]}"
step "without the drop-in: failed, status 1, not restarted; ${lines[0]#* * }"


# As an operator then turns it on: the drop-in, which sets the mode itself,
# so the line in the settings file goes (what sends as the clients below is
# the drop-in's doing).
ctr sd sed -i '/^TARNWICK_CLIENT_ADDRESS=/d' /etc/default/tarnwick
ctr sd cp /usr/share/doc/tarnwick/examples/transparent.conf "$dropins/"
restart || fail "systemctl restart tarnwick with the drop-in: $(ctr sd systemctl status --no-pager tarnwick)"
[ "$(show PrivateNetwork)" = yes ] || fail "the test's drop-in gave no namespace of its own"
waituntil 10 logged "tarnwick initialized" || fail "with the drop-in, tarnwick said: $(journal)"
if journal | grep -qF 'env TARNWICK_CLIENT_ADDRESS'; then fail "with the drop-in, tarnwick said: $(journal)"; fi
check_relay $(((1 << 10) | (1 << 13)))
relay_pid=$(show MainPID)
step "with the drop-in: tarnwick initialized, as tarnwick, with cap_net_bind_service cap_net_raw"

# The relay's namespace, from the host: through the container's /proc. A
# target started in it holds it, past the relay's stop; $ns is then the
# target's, for every command in it. It answers each datagram with the
# address and port it came from, then the datagram.
relay_ns=/proc/$(pm inspect -f '{{.State.Pid}}' sd)/root/proc/$relay_pid/ns/net
[ "$(stat -L -c %i "$relay_ns")" != "$(stat -L -c %i /proc/self/ns/net)" ] ||
  fail "the relay is in the host's network namespace"
nsenter --net="$relay_ns" python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
print("up", flush=True)
while True:
    data, sender = s.recvfrom(65536)
    s.sendto(("%s:%d " % sender).encode() + data, sender)' "$target" >"$work/target.up" &
pids+=($!)
ns=/proc/$!/ns/net
waituntil 10 grep -q up "$work/target.up" || fail "the target did not start in the relay's namespace"
inns() { nsenter --net="$ns" "$@"; }
# The client's namespace: a process of the test's holds it, and with it
# the client's end of the link, until the test ends.
unshare --net sleep 600 &
pids+=($!)
client_pid=$!
client_ns=/proc/$client_pid/ns/net
other_ns() { [ "$(stat -L -c %i "$client_ns")" != "$(stat -L -c %i /proc/self/ns/net)" ]; }
waituntil 10 other_ns || fail "no namespace of its own for the client"
inclient() { nsenter --net="$client_ns" "$@"; }
inns ip link add "$relay_if" type veth peer name "$client_if" netns "$client_pid"
inns ip addr add "$relay_addr/24" dev "$relay_if"
inns ip link set "$relay_if" up
inclient ip link set lo up
inclient ip addr add "$client_addr/24" dev "$client_if"
inclient ip link set "$client_if" up
# The target's answers to the client are the relay's host's own datagrams:
# this brings them back to it, to the session's socket, by where they come
# from (docs/client-address.md, "The target on the relay's own host").
inns ip rule add from 127.0.0.1 ipproto udp sport "$target" lookup 100
inns ip route add local 0.0.0.0/0 dev lo table 100

# In namespace NS, a datagram from ADDR:CPORT to the relay at DEST, sent
# up to TRIES times, 2 s each, and what comes back: the answer's source and
# the target's word of who sent it.
exchange() {
  nsenter --net="$1" python3 - "$2" "$3" "$4" "$port" "$5" <<'PY'
import os, socket, sys
addr, cport, dest, port, tries = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((addr, cport))
s.settimeout(2)
payload = os.urandom(16).hex().encode()
for _ in range(tries):
    s.sendto(payload, (dest, port))
    try:
        data, source = s.recvfrom(2048)
    except socket.timeout:
        continue
    told, _, echoed = data.partition(b" ")
    if echoed != payload:
        raise SystemExit(f"another answer: {data!r}")
    print("%s:%d %s" % (source[0], source[1], told.decode()))
    raise SystemExit(0)
raise SystemExit("no answer")
PY
}
got=$(exchange "$client_ns" "$client_addr" 40000 "$relay_addr" 3) || fail "the client had no answer through the relay"
[ "$got" = "$relay_addr:$port $client_addr:40000" ] ||
  fail "expected the answer from $relay_addr:$port and the target to see $client_addr:40000: '$got'"
step "the target saw the client as $client_addr:40000; the answer came from $relay_addr:$port"

# A client on the relay's own host: binding as it would take a port of the
# host's, so it is refused, told, and the relay serves on. One datagram, as
# each would be refused and told anew.
local_client=127.0.0.1:40001
refused="dial udp $local_client->127.0.0.1:$target: the client's address is this host's own"
if got=$(exchange "$ns" 127.0.0.1 40001 127.0.0.1 1 2>&1); then fail "a client on the relay's host was answered: $got"; fi
[ "$got" = "no answer" ] || fail "the client on the relay's host: $got"
waituntil 10 logged "$refused" || fail "no refusal of $local_client: $(journal)"
[ "$(journal | grep -cF 'dial udp ')" = 1 ] || fail "the dials told: $(journal | grep -F 'dial udp ')"
if [ "$(show SubState)" != running ] || [ "$(show MainPID)" != "$relay_pid" ] || [ "$(show NRestarts)" != 0 ]; then
  fail "after the refusal, tarnwick is $(show SubState), pid $(show MainPID) (was $relay_pid)"
fi
got=$(exchange "$client_ns" "$client_addr" 40002 "$relay_addr" 3) || fail "no answer after the refusal"
[ "$got" = "$relay_addr:$port $client_addr:40002" ] || fail "after the refusal: '$got'"
step "refused: ${refused}; the relay serves on"

ctr sd systemctl stop tarnwick >>"$work/systemctl.log" 2>&1 || fail "systemctl stop tarnwick"
[ "$(host_net)" = "$host_before" ] || fail "the host's network changed, from '$host_before' to '$(host_net)'"
step "systemd_transparent: ok"
