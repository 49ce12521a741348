#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a restart under a real systemd keeps of 50 clients' load: through
# `systemctl restart` every datagram and every client's port at the target;
# through a crash (kill -9, restarted by systemd) the listening sockets, so
# that every client is answered again soon after. Then the same restart
# with 10,000 clients sending once a second, and what a stop costs with
# their sessions and without. Prints, for each, the datagrams lost, the
# longest time no client got a reply, the clients that reached the target
# from another port afterwards, and how long the command took.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/container.sh"
container_init "$1" "$2"
boot_package sd
show() { ctr sd systemctl show -p "$2" --value "$1"; }
# The relay's lines, for fail to print.
journal() { ctr sd journalctl --no-pager -o short-precise -u tarnwick >"$work/journal.log" 2>&1 || true; }

pm cp "$deb" sd:/root/tarnwick.deb
ctr sd dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i"
python3 -u "$here/systemd_restart_target.py" >"$work/ports" 2>"$work/target.log" &
pids+=($!)
waituntil 10 test -s "$work/ports" || fail "the target did not start"
target=$(head -n1 "$work/ports")
port=$(lowport)
ctr sd sh -c "printf 'TARNWICK_PORT=127.0.0.1:$port\nTARNWICK_TARGET=127.0.0.1:$target\n' >>/etc/default/tarnwick"
ctr sd systemctl enable --now tarnwick >>"$work/systemctl.log" 2>&1 || fail "systemctl enable --now tarnwick"
roundtrip "$port" || fail "round trip through tarnwick.service"
step "tarnwick.service relaying"

# The clients run the event themselves, halfway through their 6 s, so that
# they know when it began and ended.
export work
export -f pm ctr
load() {  # TAG COMMAND...: the clients' line of figures
  local tag=$1
  shift
  python3 "$here/systemd_restart_clients.py" "$tag" "$port" "$work/ports" "${SECONDS_OF_LOAD:-6}" bash -c "ctr sd $*" \
    2>"$work/clients.log"
}
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# systemctl restart: the sessions are handed over through the store.
before=$(show tarnwick MainPID)
figures=$(load restart systemctl restart tarnwick) || fail "the clients failed: $(cat "$work/clients.log")"
journal
step "systemctl restart: $figures"
[ "$(field "$figures" status)" = 0 ] || fail "systemctl restart failed: $(cat "$work/ports.command.log")"
[ "$(show tarnwick MainPID)" != "$before" ] || fail "systemctl restart left the same process"
# The process before ended as SIGTERM ends it, having handed over; one
# that crashed instead handed over nothing.
if crash=$(grep -o 'Main process exited.*' "$work/journal.log"); then fail "at SIGTERM: $crash"; fi
[ "$(field "$figures" seen)" = 50 ] || fail "the target saw $(field "$figures" seen) of the 50 clients"
[ "$(field "$figures" lost)" = 0 ] || fail "systemctl restart lost $(field "$figures" lost) datagrams"
[ "$(field "$figures" changed)" = 0 ] || fail "$(field "$figures" changed) clients reached the target from another port"
step "$(grep -o 'took back.*' "$work/journal.log" | tail -n1)"

# kill -9 of the main process: systemd starts it again after RestartSec=,
# with the listening sockets from the store and what they queued; the
# sessions were not handed over, so clients may get new ports.
before=$(show tarnwick MainPID)
restarts=$(show tarnwick NRestarts)
figures=$(load kill "sh -c 'kill -9 \$(systemctl show -p MainPID --value tarnwick)'") ||
  fail "the clients failed: $(cat "$work/clients.log")"
journal
step "kill -9: $figures"
[ "$(field "$figures" status)" = 0 ] || fail "kill -9 failed: $(cat "$work/ports.command.log")"
if [ "$(show tarnwick NRestarts)" -le "$restarts" ] || [ "$(show tarnwick MainPID)" = "$before" ]; then
  fail "not restarted after kill -9: $(ctr sd systemctl status --no-pager tarnwick)"
fi
[ "$(field "$figures" answered_again)" = 50 ] ||
  fail "$((50 - $(field "$figures" answered_again))) clients were not answered again after kill -9"
# RestartSec= is 100 ms; the start and the datagrams queued meanwhile
# take some more, on two cores too.
awk -v s="$(field "$figures" recovered)" 'BEGIN { exit !(s >= 0 && s < 2) }' ||
  fail "a client waited $(field "$figures" recovered) s for a reply after kill -9"

# 10,000 sessions through a restart: every one kept, none lost.
figures=$(CLIENTS=10000 EVERY=1 SECONDS_OF_LOAD=8 load many systemctl restart tarnwick) ||
  fail "the clients failed: $(cat "$work/clients.log")"
journal
step "systemctl restart, 10,000 clients: $figures"
step "$(grep -o 'handed over.*' "$work/journal.log" | tail -n1); $(grep -o 'took back.*' "$work/journal.log" | tail -n1)"
[ "$(field "$figures" status)" = 0 ] || fail "systemctl restart failed: $(cat "$work/ports.command.log")"
[ "$(field "$figures" seen)" = 10000 ] || fail "the target saw $(field "$figures" seen) of the 10,000 clients"
[ "$(field "$figures" lost)" = 0 ] || fail "systemctl restart lost $(field "$figures" lost) datagrams"
[ "$(field "$figures" changed)" = 0 ] ||
  fail "$(field "$figures" changed) of 10,000 clients reached the target from another port"
# Well under a second here; several seconds would be the store's work
# growing with the sessions again.
awk -v s="$(field "$figures" took)" 'BEGIN { exit !(s < 3) }' || fail "systemctl restart took $(field "$figures" took) s"

# A stop with those sessions; one with as many that hands none over (a
# drop-in says the unit keeps no descriptor), which only closes their
# sockets; and one with a single session.
stop_ms() {
  ctr sd sh -c 'a=$(date +%s%N); systemctl stop tarnwick; b=$(date +%s%N); echo $(((b - a) / 1000000))'
}
with=$(stop_ms)
ctr sd sh -c 'mkdir -p /run/systemd/system/tarnwick.service.d &&
  printf "[Service]\nEnvironment=FDSTORE=0\n" >/run/systemd/system/tarnwick.service.d/keep-none.conf &&
  systemctl daemon-reload && systemctl start tarnwick' >>"$work/systemctl.log" 2>&1 || fail "systemctl start tarnwick"
figures=$(CLIENTS=10000 EVERY=1 SECONDS_OF_LOAD=4 load none true) || fail "the clients failed: $(cat "$work/clients.log")"
[ "$(field "$figures" lost)" = 0 ] || fail "the relay lost $(field "$figures" lost) of 10,000 clients' datagrams"
closing=$(stop_ms)
ctr sd sh -c 'rm -r /run/systemd/system/tarnwick.service.d && systemctl daemon-reload && systemctl start tarnwick' \
  >>"$work/systemctl.log" 2>&1 || fail "systemctl start tarnwick"
roundtrip "$port" || fail "no round trip after the start"
without=$(stop_ms)
step "systemctl stop: ${with} ms with 10,000 sessions handed over, ${closing} ms with 10,000 closed, ${without} ms with one"
[ $((with - closing)) -lt 1000 ] || fail "a stop took $((with - closing)) ms more to hand 10,000 sessions over"
step "systemd_restart: ok"
