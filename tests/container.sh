# SPDX-License-Identifier: Apache-2.0
# What the container tests share, sourced after `set -euo pipefail`: podman
# with a storage, a configuration and a runtime of the test's own (runc,
# cgroupfs, the host's network only), the Debian package and the image built
# from this clone, a Debian root with systemd booted in a container, a UDP
# echo target, and waiting for ports and conditions. Everything a test makes
# is removed when it exits; what is built is cached by what goes into it.
#
#   . tests/container.sh
#   container_init SRC CACHE [TOOL...]   # skips (77) without root or a tool
#   deb=$(tarnwick_deb)                  # the package, built from SRC
#   image=$(tarnwick_image "$deb")       # packaging/image's archive
#   root=$(systemd_root "$deb")          # a root with systemd and the package's dependencies
#   boot_systemd NAME "$root"            # booted, systemctl answering (TARNWICK_BOOT_CAPS: more capabilities,
#                                        # TARNWICK_BOOT_SECCOMP: a seccomp profile other than podman's default)
#   boot_package NAME                    # all three: $deb and $root set, NAME booted
#   ctr NAME COMMAND...                  # podman exec
#   pm ARGS...                           # podman on the test's own storage
#   echo_target; roundtrip PORT          # an echo server on 127.0.0.1:$target, and a datagram through PORT
#   port=$(lowport); waitbound "$port"   # a free port below 1024; wait until something binds it
#   waituntil SECONDS COMMAND...         # retries COMMAND until it succeeds
#   check_relay MASK                     # unit tarnwick in sd runs as its dynamic user with exactly MASK
#   step TEXT                            # prints TEXT with the seconds since the start
#   fail TEXT; skip TEXT                 # fail prints the logs ($work/*.log) and the containers'
#   $work, pids+=(PID)                   # the scratch directory; background processes to kill

# Skips, or fails under CI, which must have every tool.
skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $* (CI must have it)"; exit 1; fi
  echo "skipped: $*"
  exit 77
}
# Fails with the logs of the test and of its containers.
fail() {
  echo "FAIL: $*"
  local f c
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "== $f"; tail -n 60 "$f"; }; done
  for c in $(pm ps -aq 2>/dev/null); do echo "== container $c"; pm logs "$c" 2>&1 | tail -n 40; done
  exit 1
}

# podman with the test's storage and configuration.
pm() {
  podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs --cgroup-manager cgroupfs \
    --runtime runc "$@"
}
ctr() {
  local name=$1
  shift
  pm exec "$name" "$@"
}

# SRC: the clone; CACHE: where builds are kept between runs (ctest passes
# the build tree's container-cache); TOOLs: what the test needs besides.
container_init() {
  src=$1
  cache=${TARNWICK_TEST_CACHE:-$2}
  shift 2
  [ "$(id -u)" -eq 0 ] || skip "the container tests run as root (for mmdebstrap and podman's runc)"
  local tool
  for tool in podman runc conmon mmdebstrap dpkg-buildpackage dpkg-checkbuilddeps python3 flock "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps test installs it)"
  done
  mkdir -p "$cache"
  # One test at a time on a cache: another run's would replace what this one
  # has just built.
  exec {cache_lock}>"$cache/lock"
  flock "$cache_lock"
  work=$(mktemp -d)
  pids=()
  mkdir -p "$work/tmp" "$work/cni"
  # Which of podman's fixed host paths were there before: what the test
  # adds is taken away again.
  host_blob_cache=/var/lib/containers/cache/blob-info-cache-v1.boltdb
  host_had=()
  local p
  for p in /var/lib/containers /var/lib/containers/cache "$host_blob_cache" /sys/fs/cgroup/*/libpod_parent; do
    [ -e "$p" ] && host_had+=("$p")
  done
  trap container_cleanup EXIT
  # The runtime: crun cannot start containers on these cgroups (v1 hybrid),
  # runc can, with cgroupfs. The limits it sets stay within the host's hard
  # ones, as a process without CAP_SYS_RESOURCE cannot raise them: the
  # host's, for a relay of many sessions (the unit asks for more).
  local nofile
  nofile=$(ulimit -Hn)
  ((nofile > 1048576)) && nofile=1048576
  cat >"$work/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=4096:4096"]
log_driver = "k8s-file"
netns = "host"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/events"
tmp_dir = "$work/libpod"
image_copy_tmp_dir = "$work/tmp"
[network]
network_config_dir = "$work/cni"
CONF
  export CONTAINERS_CONF=$work/containers.conf TMPDIR=$work/tmp
}

had() {
  local p
  for p in "${host_had[@]}"; do [ "$p" = "$1" ] && return 0; done
  return 1
}

container_cleanup() {
  local status=$? p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pm pod rm -af -t 0 >/dev/null 2>&1 || true
  pm rm -af -t 0 >/dev/null 2>&1 || true
  pm rmi -af >/dev/null 2>&1 || true
  # A container's leftover mounts (its /dev/shm) would keep the storage.
  grep -F " $work/" /proc/mounts | awk '{print $2}' | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$work"
  # podman keeps a cache of blobs in /var/lib/containers whatever its root,
  # and leaves its cgroups (libpod_parent) behind: empty ones are removed.
  had "$host_blob_cache" || rm -f "$host_blob_cache"
  had /var/lib/containers/cache || rmdir /var/lib/containers/cache 2>/dev/null || true
  had /var/lib/containers || rmdir /var/lib/containers 2>/dev/null || true
  for p in /sys/fs/cgroup/*/libpod_parent; do
    [ -d "$p" ] && ! had "$p" && find "$p" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  exit "$status"
}

step() { echo "[$SECONDS s] $*"; }

# The capabilities of HEX (a /proc status Cap line), by name.
capnames() {
  local names=(chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable
    net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot sys_ptrace
    sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease audit_write
    audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend audit_read perfmon bpf
    checkpoint_restore) i out=()
  for ((i = 0; i < 63; i++)); do
    (((16#$1 >> i) & 1)) && out+=("cap_${names[i]:-$i}")
  done
  echo "${out[*]:-none}"
}
# The unit tarnwick in container sd runs, as its dynamic user, with exactly
# the capabilities MASK.
check_relay() {
  local pid uid eff
  [ "$(ctr sd systemctl show -p SubState --value tarnwick)" = running ] ||
    fail "tarnwick is $(ctr sd systemctl show -p SubState --value tarnwick)"
  pid=$(ctr sd systemctl show -p MainPID --value tarnwick)
  uid=$(ctr sd grep '^Uid:' "/proc/$pid/status" | cut -f2)
  ((uid >= 61184 && uid <= 65519)) || fail "tarnwick runs as uid $uid, no dynamic user"
  [ "$(ctr sd getent passwd "$uid" | cut -d: -f1)" = tarnwick ] || fail "uid $uid is no tarnwick"
  eff=$(ctr sd grep '^CapEff:' "/proc/$pid/status" | cut -f2)
  ((16#$eff == $1)) || fail "tarnwick's effective capabilities: $(capnames "$eff")"
}

# Runs COMMAND until it succeeds, for at most SECONDS.
waituntil() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  "$@"
}

freeport() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])'
}
# A UDP port below 1024 that nothing holds, on any address: an
# unprivileged relay binds it only with CAP_NET_BIND_SERVICE.
lowport() {
  python3 - <<'PY'
import random, socket
ports = list(range(600, 1024))
random.shuffle(ports)
for port in ports:
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::", port))
        s.close()
        print(port)
        break
    except OSError:
        pass
else:
    raise SystemExit("no free port below 1024")
PY
}
bound() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex\$" '$2 ~ p { found = 1 } END { exit !found }' /proc/net/udp /proc/net/udp6
}
waitbound() { waituntil 10 bound "$1" || fail "nothing bound port $1"; }

# A target on 127.0.0.1 that sends every datagram back, on a port the
# system chooses: its number in $target.
echo_target() {
  python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
while True:
    data, sender = s.recvfrom(65536)
    s.sendto(data, sender)' >"$work/echo.port" &
  pids+=($!)
  waituntil 10 test -s "$work/echo.port" || fail "the echo target did not start"
  target=$(head -n1 "$work/echo.port")
}
# One datagram to 127.0.0.1:PORT and its echo back (three tries of 2 s).
roundtrip() {
  python3 - "$1" <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
payload = os.urandom(64)
for _ in range(3):
    s.sendto(payload, ("127.0.0.1", int(sys.argv[1])))
    try:
        if s.recv(2048) == payload:
            raise SystemExit(0)
    except socket.timeout:
        pass
raise SystemExit(f"no echo through port {sys.argv[1]}")
PY
}

# The cache keeps one build of each kind: the newest.
cached() {  # KIND KEY: the path, with older builds of KIND removed
  local kind=$1 key=$2 old
  for old in "$cache/$kind"-*; do
    [ -e "$old" ] && [[ "$old" != "$cache/$kind-$key"* ]] && rm -rf "$old"
  done
  echo "$cache/$kind-$key"
}

# The Debian package built from the clone as a fresh clone has it, keyed by
# the tree's files.
tarnwick_deb() {
  local key dir tree
  key=$(cd "$src" && git ls-files -z --cached --others --exclude-standard | sort -z |
    while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done | xargs -0 sha256sum | sha256sum | cut -c1-16)
  dir=$(cached deb "$key")
  if ! ls "$dir"/tarnwick_*.deb >/dev/null 2>&1; then
    tree=$work/tree/tarnwick
    mkdir -p "$tree"
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
      [ -e "$f" ] && printf '%s\0' "$f"
    done | tar --null -T - -cf -) | tar -xf - -C "$tree"
    (cd "$tree" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b -j"$(nproc)") \
      >"$work/deb.log" 2>&1 || fail "dpkg-buildpackage failed"
    rm -rf "$dir.partial"
    mkdir "$dir.partial"
    mv "$work"/tree/tarnwick_*.deb "$dir.partial"/
    rm -rf "$work/tree"
    mv "$dir.partial" "$dir"
  fi
  ls "$dir"/tarnwick_*_*.deb
}

# packaging/image's archive of DEB, keyed by the package and the script.
tarnwick_image() {
  local key out
  key=$(cat "$1" "$src/packaging/image" | sha256sum | cut -c1-16)
  out=$(cached image "$key").tar
  if [ ! -f "$out" ]; then
    "$src/packaging/image" --deb "$1" --output "$out.partial" >"$work/image.log" 2>&1 || fail "packaging/image failed"
    mv "$out.partial" "$out"
  fi
  echo "$out"
}

# A root to boot: Debian's essential packages, systemd as init, and the
# run-time dependencies of DEB (which is installed into it later, under
# systemd, as an operator does). Built by mmdebstrap from the host's Debian
# sources, cached as a tarball keyed by the packages, the sources and this
# function, and unpacked anew for each test.
systemd_root() {
  local suite packages key tarball root mirrors=() f
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  packages="systemd,systemd-sysv,libnss-systemd,$(dpkg-deb -f "$1" Depends | tr ',' '\n' |
    sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep . | sort | paste -sd,)"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && grep -q debian "$f" && mirrors+=("$f")
  done
  key=$( (echo "$suite $packages"; cat "${mirrors[@]}"; declare -f systemd_root) | sha256sum | cut -c1-16)
  tarball=$(cached systemd-root "$key").tar
  if [ ! -f "$tarball" ]; then
    mmdebstrap --quiet --variant=essential --include="$packages" "$suite" "$tarball.partial.tar" "${mirrors[@]}" \
      >"$work/mmdebstrap.log" 2>&1 || fail "mmdebstrap failed"
    mv "$tarball.partial.tar" "$tarball"
  fi
  root=$(mktemp -d "$work/root.XXXXXX")
  tar -xf "$tarball" -C "$root"
  # Nothing of the host's for the container's systemd to tend: with
  # SYS_ADMIN, fstrim would trim the host's file system, systemd-pstore
  # would take the host's crash records.
  ln -s /dev/null "$root/etc/systemd/system/fstrim.timer"
  ln -s /dev/null "$root/etc/systemd/system/systemd-pstore.service"
  echo "$root"
}

# Boots ROOT's systemd in a container NAME on the host's network. The
# units' sandboxes (ProtectSystem=, PrivateTmp=, ...) need SYS_ADMIN in the
# container; --privileged is not used, as it would let the container's
# systemd set the host's sysctls. TARNWICK_BOOT_CAPS names capabilities the
# container is given besides (as "BPF NET_ADMIN"): a unit can have only
# those its container has, and podman's default set lacks many; likewise
# TARNWICK_BOOT_SECCOMP, a seccomp profile in place of podman's default,
# for system calls that profile refuses.
boot_systemd() {
  local name=$1 root=$2 state caps=(--cap-add=SYS_ADMIN) cap
  for cap in ${TARNWICK_BOOT_CAPS:-}; do caps+=("--cap-add=$cap"); done
  if [ -n "${TARNWICK_BOOT_SECCOMP:-}" ]; then caps+=("--security-opt=seccomp=$TARNWICK_BOOT_SECCOMP"); fi
  pm run -d --name "$name" --systemd=always --network=host "${caps[@]}" --rootfs "$root" /sbin/init \
    >>"$work/podman.log" 2>&1 || fail "podman run $name"
  booted() {
    state=$(ctr "$name" systemctl is-system-running 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
  }
  waituntil 60 booted || fail "$name did not boot: $state"
}

# The package, a root with systemd for it and that root booted as NAME, each
# step timed; $deb and $root are left set for the test.
boot_package() {
  deb=$(tarnwick_deb)
  step "package built"
  root=$(systemd_root "$deb")
  step "root made"
  boot_systemd "$1" "$root"
  step "booted"
}
