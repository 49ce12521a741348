#!/usr/bin/env bash
# Install rules and the Debian package: builds the package, installs it with
# dpkg, checks what it put where, verifies the units and the manual, and
# removes it again. Needs root (it changes the machine's packages).
set -euo pipefail
src=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
work=$(mktemp -d)
trap 'dpkg -r tarnwick >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null

# cmake --install: the program, its manual and its units.
cmake --install "$work/build" --prefix "$work/stage" >/dev/null
for f in bin/tarnwick share/man/man8/tarnwick.8 lib/systemd/system/tarnwick.service lib/systemd/system/tarnwick@.service; do
  [ -f "$work/stage/$f" ] || fail "cmake --install left out $f"
done

(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/tarnwick_*.deb)
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "package has no dependency on libc6"
dpkg-deb -f "$deb" Depends | grep -q libjemalloc2 || fail "package has no dependency on libjemalloc2"
dpkg -i "$deb" >/dev/null
for f in /usr/bin/tarnwick /usr/share/man/man8/tarnwick.8 /usr/lib/systemd/system/tarnwick.service \
  /usr/lib/systemd/system/tarnwick@.service; do
  [ -f "$f" ] || fail "package did not install $f"
done

# The units pass systemd's own check without a word.
out=$(systemd-analyze verify /usr/lib/systemd/system/tarnwick.service 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "verify tarnwick.service: $out"
cp /usr/lib/systemd/system/tarnwick@.service "$work/tarnwick@demo.service"
out=$(systemd-analyze verify "$work/tarnwick@demo.service" 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "verify tarnwick@.service: $out"
grep -q '^EnvironmentFile=-/etc/default/tarnwick-%i$' /usr/lib/systemd/system/tarnwick@.service ||
  fail "template does not read /etc/default/tarnwick-%i"

# The manual renders without a warning.
out=$(man --warnings -l /usr/share/man/man8/tarnwick.8 2>&1 >/dev/null)
[ -z "$out" ] || fail "man: $out"

# The installed program starts as it should.
status=0
err=$(env -i /usr/bin/tarnwick 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "tarnwick without its variables exited $status"
[[ "$err" == *"env TARNWICK_TARGET required" ]] || fail "tarnwick said: $err"

dpkg -r tarnwick >/dev/null
[ ! -e /usr/bin/tarnwick ] || fail "dpkg -r left /usr/bin/tarnwick"
echo "package: ok"
