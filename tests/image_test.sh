#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The container image as its users meet it: built by packaging/image from
# this clone's Debian package, loaded with podman, run on the host's network
# as an unprivileged user that still binds a port below 1024, relaying a
# round trip and dig's questions to a local unbound, and telling its
# figures on SIGUSR1, on epoll; asked for io_uring, which podman's default
# seccomp profile refuses, it fails its start in one line.
set -euo pipefail
. "$(dirname "$0")/container.sh"
container_init "$1" "$2" unbound dig
deb=$(tarnwick_deb)
step "package built"
image=$(tarnwick_image "$deb")
step "image built"
version=$(dpkg-deb -f "$deb" Version)

# The archive: docker-archive's manifest, which docker load reads as podman
# load does, and a size within what a relay should weigh.
python3 - "$image" "$version" <<'PY' || fail "the archive"
import json, os, sys, tarfile
path, version = sys.argv[1:]
with tarfile.open(path) as archive:
    manifest = json.load(archive.extractfile("manifest.json"))
    assert manifest[0]["RepoTags"] == [f"tarnwick:{version}"], manifest
    for layer in manifest[0]["Layers"]:
        archive.getmember(layer)
    config = json.load(archive.extractfile(manifest[0]["Config"]))
    # What scanners read to know the image's packages.
    with tarfile.open(fileobj=archive.extractfile(manifest[0]["Layers"][0])) as layer:
        status = layer.extractfile("var/lib/dpkg/status").read().decode()
assert f"Package: tarnwick\nStatus: install ok installed\n" in status, status[:200]
assert f"\nVersion: {version}\n" in status
assert "Package: libc6\n" in status
size = os.path.getsize(path) / 1048576
print(f"image: {size:.1f} MiB, {len(manifest[0]['Layers'])} layer")
assert size < 30, f"{size:.1f} MiB"
assert config["config"]["Entrypoint"] == ["/usr/sbin/tarnwick"], config
assert config["config"]["StopSignal"] == "SIGTERM", config
PY
pm load -i "$image" >"$work/load.log" 2>&1 || fail "podman load"
step "image loaded"
ref=localhost/tarnwick:$version
labels=$(pm image inspect "$ref" --format '{{json .Config.Labels}}')
python3 - "$labels" "$version" <<'PY' || fail "labels: $labels"
import json, sys
labels, version = json.loads(sys.argv[1]), sys.argv[2]
assert labels["org.opencontainers.image.version"] == version
assert labels["org.opencontainers.image.source"]
assert labels["org.opencontainers.image.licenses"] == "Apache-2.0"
PY
user=$(pm image inspect "$ref" --format '{{.Config.User}}')
[[ "$user" =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]] || fail "the image runs as '$user'"

# Without its settings the relay says which is missing and exits 1.
status=0
out=$(pm run --rm --network=host "$ref" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "the relay without settings exited $status: $out"
[[ "$out" == *"env TARNWICK_TARGET required"* ]] || fail "the relay without settings said: $out"

# A round trip to an echo target.
echo_target
port=$(lowport)
pm run -d --name echo-relay --network=host -e TARNWICK_PORT="127.0.0.1:$port" -e TARNWICK_TARGET="127.0.0.1:$target" \
  "$ref" >>"$work/podman.log" 2>&1 || fail "podman run"
waitbound "$port"
roundtrip "$port" || fail "round trip through the image"
# Debian 12's podman's profile names no io_uring call, and fails the calls it
# does not name with ENOSYS: the relay's own choice (epoll) never tries it,
# and a relay that asks for io_uring there fails its start in one line.
! pm logs echo-relay 2>&1 | grep -q 'io_uring' || fail "the relay's engine in podman: $(pm logs echo-relay 2>&1)"
forced=$(pm run --rm --network=host -e TARNWICK_PORT="127.0.0.1:$(lowport)" -e TARNWICK_TARGET="127.0.0.1:$target" \
  -e TARNWICK_ENGINE=io_uring "$ref" 2>&1 && echo "exit 0" || echo "exit $?")
case $forced in
  *" env TARNWICK_ENGINE io_uring: io_uring_setup: Function not implemented"*"exit 1") ;;
  *) fail "io_uring asked for in podman: $forced" ;;
esac

# As an unprivileged user, with no capability but the one to bind.
pid=$(pm inspect echo-relay --format '{{.State.Pid}}')
uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[ "$uid" -ne 0 ] || fail "the relay runs as root"
caps=$(awk '/^CapEff:/ {print $2}' "/proc/$pid/status")
[ "$caps" = 0000000000000400 ] || fail "the relay's capabilities are $caps, not CAP_NET_BIND_SERVICE alone"

# Its figures on SIGUSR1, in the container's log.
pm kill -s USR1 echo-relay >/dev/null
has_stats() { pm logs echo-relay 2>&1 | grep -q ' stats sessions=1 created=1 .* in=[1-9]'; }
waituntil 10 has_stats || fail "no stats line: $(pm logs echo-relay 2>&1)"
pm logs echo-relay 2>&1 | grep ' stats '

# DNS from unbound, on a port of its own, through a second relay.
dns=$(freeport)
cat >"$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@$dns
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  max-udp-size: 1024
  local-zone: "tarnwick.test." static
  local-data: "a.tarnwick.test. 300 IN A 192.0.2.7"
remote-control:
  control-enable: no
CONF
unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
pids+=($!)
waituntil 10 grep -q "start of service" "$work/unbound.log" || fail "unbound did not start"
port53=$(lowport)
pm run -d --name dns-relay --network=host --read-only -e TARNWICK_PORT="127.0.0.1:$port53" \
  -e TARNWICK_TARGET="127.0.0.1:$dns" "$ref" >>"$work/podman.log" 2>&1 || fail "podman run"
waitbound "$port53"
a=$(dig +short +tries=3 +time=2 @127.0.0.1 -p "$port53" a.tarnwick.test A)
[ "$a" = 192.0.2.7 ] || fail "dig through the image answered '$a'"

# A stop ends them on SIGTERM, as a container's first process, at once and
# with SIGTERM's status, not after the stop's time has run out.
started=$SECONDS
pm stop -t 30 dns-relay echo-relay >/dev/null
((SECONDS - started < 20)) || fail "the relays took $((SECONDS - started)) s to stop: SIGTERM was ignored"
for c in dns-relay echo-relay; do
  [ "$(pm inspect "$c" --format '{{.State.Status}}')" = exited ] || fail "$c did not stop"
  code=$(pm inspect "$c" --format '{{.State.ExitCode}}')
  [ "$code" = 143 ] || fail "$c exited $code on SIGTERM, not 143"
done
step "image: ok"
