#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The unit's address lists after a restart, under a real systemd: a drop-in
# with IPAddressDeny=any and IPAddressAllow=127.0.0.1 added after the relay
# has run without it, applied by daemon-reload and restart, denies a client
# on 127.0.0.2 and lets one on 127.0.0.1 through; widened to 127.0.0.2, it
# lets both through, narrowed again it denies 127.0.0.2, and removed it
# lets 127.0.0.2 through again. The target is on 127.0.0.1, which every
# list allows.
set -euo pipefail
. "$(dirname "$0")/container.sh"
container_init "$1" "$2"
boot_package sd
journal() { ctr sd journalctl --no-pager -o cat -u tarnwick; }
dropin=/etc/systemd/system/tarnwick.service.d/clients.conf

# How many of 3 datagrams from SOURCE to 127.0.0.1:PORT come back, each
# given 1 s.
answers() {
  python3 - "$1" "$2" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.settimeout(1)
answered = 0
for _ in range(3):
    payload = os.urandom(32)
    s.sendto(payload, ("127.0.0.1", int(sys.argv[2])))
    try:
        while s.recv(2048) != payload:
            pass
        answered += 1
    except socket.timeout:
        pass
print(answered)
PY
}
restart() {
  ctr sd sh -c 'systemctl daemon-reload && systemctl restart tarnwick' >>"$work/systemctl.log" 2>&1 ||
    fail "systemctl restart tarnwick"
}
# The clients SOURCE=COUNT... answered, as "127.0.0.1=3 127.0.0.2=0".
expect() {
  local want got=() pair
  for pair in "$@"; do got+=("${pair%=*}=$(answers "${pair%=*}" "$port")"); done
  want="$*"
  [ "${got[*]}" = "$want" ] && return 0
  echo "${got[*]}"
  return 1
}

pm cp "$deb" sd:/root/tarnwick.deb
ctr sd dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i"
echo_target
port=$(lowport)
ctr sd sh -c "printf 'TARNWICK_PORT=127.0.0.1:$port\nTARNWICK_TARGET=127.0.0.1:$target\n' >>/etc/default/tarnwick"
ctr sd systemctl enable --now tarnwick >>"$work/systemctl.log" 2>&1 || fail "systemctl enable --now tarnwick"
got=$(expect 127.0.0.1=3 127.0.0.2=3) || fail "without a list, answered: $got"
step "without a list: both clients answered"

# The list added, and the relay restarted with its sockets in the store.
ctr sd mkdir -p "${dropin%/*}"
ctr sd sh -c "printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=127.0.0.1\n' >$dropin"
restart
if ! got=$(expect 127.0.0.1=3 127.0.0.2=0); then
  # Denied on a fresh start too, or this host's systemd cannot filter.
  ctr sd sh -c 'systemctl stop tarnwick && systemctl start tarnwick' >>"$work/systemctl.log" 2>&1 ||
    fail "systemctl stop, start"
  # A host without the facility, not a missing tool: skipped under CI too.
  if [ "$(answers 127.0.0.2 "$port")" != 0 ]; then
    echo "skipped: systemd here cannot filter the unit's addresses, even on a fresh start:" \
      "$(journal | grep -i -m1 -E 'bpf|firewall' || true)"
    exit 77
  fi
  fail "after the list was added and the relay restarted, answered: $got"
fi
journal >"$work/journal.log" 2>&1 || true
grep -q 'took back' "$work/journal.log" || fail "the restart took nothing back"
if line=$(grep -m1 'serving the sockets handed in' "$work/journal.log"); then fail "$line"; fi
step "list added, restart: 127.0.0.1 answered, 127.0.0.2 denied"

# Widened, narrowed again, removed.
allow() { ctr sd sh -c "printf '[Service]\nIPAddressDeny=any\nIPAddressAllow=$*\n' >$dropin"; }
allow 127.0.0.1 127.0.0.2
restart
got=$(expect 127.0.0.1=3 127.0.0.2=3) || fail "after the list was widened and the relay restarted, answered: $got"
step "list widened, restart: both answered"
allow 127.0.0.1
restart
got=$(expect 127.0.0.1=3 127.0.0.2=0) || fail "after the list was narrowed and the relay restarted, answered: $got"
step "list narrowed, restart: 127.0.0.2 denied again"
ctr sd rm -f "$dropin"
restart
got=$(expect 127.0.0.1=3 127.0.0.2=3) || fail "after the list was removed and the relay restarted, answered: $got"
step "list removed, restart: both answered again"
step "systemd_filter: ok"
