#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The in-kernel datapath under a real systemd, turned on as an operator
# does: the package installed, its example drop-in copied in unchanged,
# daemon-reload and restart. The relay then says "offload on", runs as its
# dynamic user with CAP_BPF and CAP_NET_ADMIN beside CAP_NET_BIND_SERVICE
# and nothing more, and relays what follows a session's first datagram with
# its own process stopped: the kernel alone. Stopped, it leaves no filter.
# Without the drop-in, TARNWICK_OFFLOAD=1 alone is refused by the unit's
# hardening, in one "offload off" line, and the sockets relay. The container
# is on the host's network, so the relay is given a namespace of its own
# (PrivateNetwork=yes, the test's drop-in), where the test's target and
# client run too; the host's interfaces must end as they began.
set -euo pipefail
. "$(dirname "$0")/container.sh"
container_init "$1" "$2" tc nsenter

show() { ctr sd systemctl show -p "$1" --value tarnwick; }
dropins=/etc/systemd/system/tarnwick.service.d
# The qdiscs that take filters and every filter at the host's interfaces.
host_tc() {
  local dev
  tc qdisc show | grep -E 'clsact|ingress' || true
  for dev in /sys/class/net/*; do
    dev=${dev##*/}
    tc filter show dev "$dev" ingress | sed "s|^|$dev ingress: |"
    tc filter show dev "$dev" egress | sed "s|^|$dev egress: |"
  done
}
host_before=$(host_tc)
ours=()  # the ids of the programs the relay attached in its namespace

# podman's default capabilities lack these: without them the unit's
# ambient ones are silently dropped and the relay cannot load its program.
TARNWICK_BOOT_CAPS="BPF NET_ADMIN" boot_package sd
pm cp "$deb" sd:/root/tarnwick.deb
ctr sd dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i"

# Nothing else is in the relay's namespace: fixed ports are free there, the
# relay's below 1024, which its capability lets it bind.
port=700 target=7007 client=40000
ctr sd sh -c "printf 'TARNWICK_PORT=127.0.0.1:$port\nTARNWICK_TARGET=127.0.0.1:$target\n' >>/etc/default/tarnwick"
ctr sd mkdir -p "$dropins"
ctr sd sh -c "printf '# Only for the test: a namespace of its own, so that the relay attaches\n# nothing to the host'\''s interfaces.\n[Service]\nPrivateNetwork=yes\n' >$dropins/test-netns.conf"

restart() {
  ctr sd sh -c 'systemctl daemon-reload && systemctl restart tarnwick' >>"$work/systemctl.log" 2>&1 ||
    fail "systemctl restart tarnwick: $(ctr sd systemctl status --no-pager tarnwick)"
}
# This start's lines, and those of them from the relay about the offload.
journal() { ctr sd journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$(show InvocationID)"; }
offload_lines() { journal | grep -E '^[0-9/]{10} [0-9:]{8} offload' || true; }

# The relay's namespace, from the host: through the container's /proc. An
# echo target started in it holds it, past the relay's stop; $ns is then
# the target's, for every command in it.
echo_in_relay_ns() {
  local relay_ns
  relay_ns=/proc/$(pm inspect -f '{{.State.Pid}}' sd)/root/proc/$(show MainPID)/ns/net
  [ "$(stat -L -c %i "$relay_ns")" != "$(stat -L -c %i /proc/self/ns/net)" ] ||
    fail "the relay is in the host's network namespace"
  rm -f "$work/echo.up"
  nsenter --net="$relay_ns" python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
print("up", flush=True)
while True:
    data, sender = s.recvfrom(65536)
    s.sendto(data, sender)' "$target" >"$work/echo.up" &
  pids+=($!)
  ns=/proc/$!/ns/net
  waituntil 10 grep -q up "$work/echo.up" || fail "the echo target did not start in the relay's namespace"
}
inns() { nsenter --net="$ns" "$@"; }
# COUNT datagrams through the relay from one client address, each sent
# once and its echo waited for: one session however many are sent.
exchange() {
  inns python3 - "$port" "$client" "$1" <<'PY'
import os, socket, sys
port, client, count = map(int, sys.argv[1:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", client))
s.settimeout(5)
for i in range(count):
    payload = os.urandom(64)
    s.sendto(payload, ("127.0.0.1", port))
    try:
        if s.recv(2048) != payload:
            raise SystemExit(f"datagram {i + 1} of {count}: another echo")
    except socket.timeout:
        raise SystemExit(f"datagram {i + 1} of {count}: no echo")
PY
}
# The stats line the relay logs at SIGUSR1 has FIGURES (" in=6 ", ...).
stats_show() {
  local line figure
  line=$(journal | grep ' stats sessions=' | tail -n1)
  for figure in "$@"; do [[ "$line" == *" $figure "* || "$line" == *" $figure" ]] || return 1; done
}
stats_are() {
  ctr sd systemctl kill -s SIGUSR1 tarnwick
  waituntil 10 stats_show "$@" || fail "the stats line is not '$*': $(journal | grep ' stats ' | tail -n1)"
}
# The host's interfaces as they were, and none with a program of the test's.
check_host() {
  local now id
  now=$(host_tc)
  for id in "${ours[@]}"; do
    if grep -qw "id $id" <<<"$now"; then fail "the test's program $id is at the host's interfaces: $now"; fi
  done
  [ "$now" = "$host_before" ] || fail "the host's interfaces changed, from '$host_before' to '$now'"
}

# As an operator turns the in-kernel path on.
ctr sd cp /usr/share/doc/tarnwick/examples/offload.conf "$dropins/"
ctr sd systemctl daemon-reload
# The relay never starts on the host's network.
[ "$(show PrivateNetwork)" = yes ] || fail "the test's drop-in gave no namespace of its own"
restart
mapfile -t lines < <(offload_lines)
((${#lines[@]} == 1)) || fail "offload lines at the start: $(offload_lines)"
[[ "${lines[0]}" == *" offload on: established sessions relayed in the kernel at 1 interface" ]] ||
  fail "with the example drop-in: ${lines[0]}"
check_relay $(((1 << 10) | (1 << 12) | (1 << 39)))
step "with the drop-in: ${lines[0]#* * }; as tarnwick, with cap_net_bind_service cap_net_admin cap_bpf"

echo_in_relay_ns
filters=$(inns tc filter show dev lo ingress)
mapfile -t ours < <(grep -oE ' id [0-9]+ name relay ' <<<"$filters" | awk '{print $2}')
((${#ours[@]} == 1)) || fail "the relay's filter at its namespace's lo: '$filters'"
check_host
exchange 1 || fail "the first datagram of a session"
# The relay's process stopped: what it relays now the kernel relays alone.
pid=$(show MainPID)
ctr sd systemctl kill --kill-who=main -s SIGSTOP tarnwick
stopped() { ctr sd grep -q '^State:.*stopped' "/proc/$pid/status"; }
waituntil 10 stopped || fail "tarnwick did not stop at SIGSTOP"
exchange 5 || fail "with the relay's process stopped: nothing relayed in the kernel"
stopped || fail "tarnwick went on while the kernel relayed"
ctr sd systemctl kill --kill-who=main -s SIGCONT tarnwick
stats_are sessions=1 created=1 in=6 out=6 in_dropped=0 out_dropped=0
step "kernel relayed 5 with the relay stopped (program ${ours[0]} at the namespace's lo); the relay counts them: in=6 out=6"

# Stopped, it leaves nothing at its namespace's lo: the filter is gone.
ctr sd systemctl stop tarnwick >>"$work/systemctl.log" 2>&1 || fail "systemctl stop tarnwick"
left=$(inns tc filter show dev lo ingress)
[ -z "$left" ] || fail "after the stop, at the namespace's lo: $left"
check_host
step "stopped: no filter at its namespace's lo, none at the host's"

# Without the drop-in, the mode asked for by the environment alone. The
# relay was stopped above: this start keeps no sockets of the last, which
# are in that start's namespace.
ctr sd rm "$dropins/offload.conf"
ctr sd sh -c "printf '[Service]\nEnvironment=TARNWICK_OFFLOAD=1\n' >$dropins/test-offload.conf"
restart
mapfile -t lines < <(offload_lines)
((${#lines[@]} == 1)) || fail "offload lines at the start: $(offload_lines)"
[[ "${lines[0]}" == *" offload off, relaying by sockets alone: cannot load the BPF program: "* ]] ||
  fail "without the drop-in: ${lines[0]}"
check_relay $((1 << 10))
echo_in_relay_ns
left=$(inns tc filter show dev lo ingress)
[ -z "$left" ] || fail "without the drop-in, at the namespace's lo: $left"
exchange 3 || fail "by the sockets alone"
stats_are sessions=1 created=1 in=3 out=3
step "without the drop-in: ${lines[0]#* * }; the sockets relayed 3"
ctr sd systemctl stop tarnwick >>"$work/systemctl.log" 2>&1 || fail "systemctl stop tarnwick"
check_host
step "systemd_offload: ok"
