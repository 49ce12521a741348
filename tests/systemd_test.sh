#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The units under a real systemd: a Debian root booted in a container on the
# host's network, this clone's package installed into it as an operator
# does, then the relay enabled, relaying (on epoll, and a second instance
# on io_uring, which the unit's filter allows), reporting its figures,
# restarted after a crash but not after a bad setting, run beside a second
# instance that serves its metrics, and purged.
set -euo pipefail
. "$(dirname "$0")/container.sh"
container_init "$1" "$2"
# podman's default seccomp profile refuses io_uring (image_test.sh sees the
# relay fall back there): the container allows it besides, so that what is
# refused is the unit's own filter's doing.
[ -f /usr/share/containers/seccomp.json ] || skip "podman's default seccomp profile is not installed"
export TARNWICK_BOOT_SECCOMP=$work/seccomp.json
python3 - /usr/share/containers/seccomp.json "$TARNWICK_BOOT_SECCOMP" <<'PY' || fail "the seccomp profile"
import json, sys
profile = json.load(open(sys.argv[1]))
profile["syscalls"].append({"names": ["io_uring_setup", "io_uring_enter", "io_uring_register"], "action": "SCMP_ACT_ALLOW"})
json.dump(profile, open(sys.argv[2], "w"))
PY
boot_package sd
show() { ctr sd systemctl show -p "$2" --value "$1"; }
journal() { ctr sd journalctl --no-pager -o cat -u "$1"; }

# Installed, neither enabled nor started: it has no settings yet.
pm cp "$deb" sd:/root/tarnwick.deb
ctr sd dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i"
[ "$(ctr sd systemctl is-enabled tarnwick.service || true)" = disabled ] || fail "the package enabled tarnwick"
[ "$(show tarnwick ActiveState)" = inactive ] || fail "the package started tarnwick"

# Its settings, then enable --now: with Type=notify that returns once the
# relay listens.
echo_target
port=$(lowport)
ctr sd sh -c "printf 'TARNWICK_PORT=127.0.0.1:$port\nTARNWICK_TARGET=127.0.0.1:$target\n' >>/etc/default/tarnwick"
ctr sd systemctl enable --now tarnwick >>"$work/systemctl.log" 2>&1 || fail "systemctl enable --now tarnwick"
bound "$port" || fail "tarnwick was active before it listened"
[ "$(show tarnwick Type)" = notify ] || fail "tarnwick is of Type=$(show tarnwick Type)"
[ "$(show tarnwick SubState)" = running ] || fail "tarnwick is $(show tarnwick SubState)"
roundtrip "$port" || fail "round trip through tarnwick.service"
step "tarnwick.service relaying"

# A dynamic user of its own.
pid=$(show tarnwick MainPID)
uid=$(ctr sd awk '/^Uid:/ {print $2}' "/proc/$pid/status")
((uid >= 61184 && uid <= 65519)) || fail "tarnwick runs as uid $uid, no dynamic user"
name=$(ctr sd getent passwd "$uid" | cut -d: -f1)
[ "$name" = tarnwick ] || fail "uid $uid is '$name'"

# Its figures in its status, renewed every 10 s, and the engine it serves
# with: epoll, the relay's own choice.
status_counts() { show tarnwick StatusText | grep -q '^1 sessions; in [1-9][0-9]* .*; engine epoll$'; }
waituntil 25 status_counts || fail "status: $(show tarnwick StatusText); $(journal tarnwick | grep engine || true)"
step "status: $(show tarnwick StatusText)"

# SIGUSR1 puts a stats line in the journal.
ctr sd systemctl kill -s USR1 tarnwick
stats_logged() { journal tarnwick | grep -q ' stats sessions=1 created=1 '; }
waituntil 10 stats_logged || fail "no stats line: $(journal tarnwick)"

# A crash is restarted (after RestartSec=).
ctr sd sh -c "kill -9 $pid"
restarted() {
  [ "$(show tarnwick SubState)" = running ] && [ "$(show tarnwick MainPID)" != "$pid" ] &&
    [ "$(show tarnwick NRestarts)" -ge 1 ]
}
waituntil 20 restarted || fail "not restarted: $(ctr sd systemctl status --no-pager tarnwick)"
waitbound "$port"
roundtrip "$port" || fail "round trip after the restart"
step "restarted after kill -9"

# A second relay beside it, with settings of its own.
dns=$(lowport)
[ "$dns" != "$port" ] || dns=$(lowport)
# It serves its metrics too, which the unit's sandbox lets it listen for,
# and on io_uring, which the unit's system call filter lets it have.
metrics=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ctr sd sh -c "printf 'TARNWICK_PORT=127.0.0.1:$dns\nTARNWICK_TARGET=127.0.0.1:$target\nTARNWICK_METRICS=127.0.0.1:$metrics\nTARNWICK_ENGINE=io_uring\n' >/etc/default/tarnwick-dns"
ctr sd systemctl enable --now tarnwick@dns >>"$work/systemctl.log" 2>&1 || fail "systemctl enable --now tarnwick@dns"
roundtrip "$dns" || fail "round trip through tarnwick@dns"
scraped() {
  python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$metrics/metrics', timeout=2).read().decode())" |
    grep -qx 'tarnwick_relayed_datagrams_total{direction="in"} [1-9][0-9]*'
}
waituntil 10 scraped || fail "no metrics from tarnwick@dns: $(journal tarnwick@dns)"
engine_told() {
  python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$metrics/metrics', timeout=2).read().decode())" |
    grep -qx 'tarnwick_engine_info{engine="io_uring"} 1'
}
engine_told || fail "tarnwick@dns serves on no io_uring: $(journal tarnwick@dns)"
[ "$(show tarnwick SubState)" = running ] || fail "tarnwick stopped beside tarnwick@dns"

# A bad setting (a bare port) fails once and stays failed: three times
# RestartSec= later it has not been tried again.
ctr sd sh -c "printf 'TARNWICK_PORT=9000\nTARNWICK_TARGET=127.0.0.1:$target\n' >/etc/default/tarnwick-bad"
if ctr sd systemctl start tarnwick@bad >>"$work/systemctl.log" 2>&1; then fail "tarnwick@bad started"; fi
restart_us=$(show tarnwick@bad RestartUSec)
case $restart_us in
  *ms | *us) sleep 1 ;;
  [0-9]*s) sleep "$((3 * ${restart_us%s}))" ;;
  *) fail "tarnwick@bad has RestartSec=$restart_us" ;;
esac
[ "$(show tarnwick@bad ActiveState)" = failed ] || fail "tarnwick@bad is $(show tarnwick@bad ActiveState)"
[ "$(show tarnwick@bad NRestarts)" = 0 ] || fail "tarnwick@bad was restarted $(show tarnwick@bad NRestarts) times"
[ "$(show tarnwick@bad ExecMainStatus)" = 1 ] || fail "tarnwick@bad exited $(show tarnwick@bad ExecMainStatus)"
[ "$(journal tarnwick@bad | grep -c 'address 9000')" = 1 ] || fail "tarnwick@bad said: $(journal tarnwick@bad)"
step "a bad setting stays failed"

# Purged: the relays stopped, no settings and no unit links left.
ctr sd dpkg --purge tarnwick >>"$work/dpkg.log" 2>&1 || fail "dpkg --purge"
for unit in tarnwick tarnwick@dns; do
  state=$(show "$unit" ActiveState)
  [ "$state" = inactive ] || [ "$state" = failed ] || fail "$unit is $state after purge"
done
! bound "$port" || fail "port $port still bound after purge"
left=$(ctr sd sh -c 'ls -d /etc/default/tarnwick /etc/systemd/system/*.wants/tarnwick* 2>/dev/null' || true)
[ -z "$left" ] || fail "purge left: $left"
step "systemd: ok"
