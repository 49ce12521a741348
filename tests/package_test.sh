#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package as a packager and an operator meet it: built with
# dpkg-buildpackage from the project's files alone, clean under lintian, and
# installed, enabled, removed and purged in a scratch root, never in this
# machine's own package database.
set -euo pipefail
src=$1
ci=${CI:-}
skip() {
  if [ "$ci" = true ]; then echo "FAIL: $* (CI must have it)"; exit 1; fi
  echo "skipped: $*"
  exit 77
}
for tool in dpkg-buildpackage dpkg-checkbuilddeps dh lintian systemd-analyze systemctl man readelf unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps test installs it)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Runs a command in a mount namespace of its own with an empty /run: the
# systemd tools write their marks there, and no maintainer script sees a
# running systemd to call.
isolated() {
  unshare --mount --map-root-user --propagation private bash -c 'mount -t tmpfs tmpfs /run && exec "$@"' isolated "$@"
}
isolated true 2>/dev/null || skip "no mount namespace for the systemd tools and the scratch root"

# The tree as a fresh clone has it, with what is not committed yet but not
# what git ignores (build directories).
tree=$work/tarnwick
mkdir "$tree"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude=./build -cf - . | tar -xf - -C "$tree"
fi
missing=$(cd "$tree" && dpkg-checkbuilddeps 2>&1) || skip "build dependencies missing: $missing"

# dpkg-buildpackage -us -uc -b, as docs/package.md has it; the packages land
# beside the tree. The suite it would run is the one running around this
# test already: here it is left out (nocheck), rather than run twice at once.
(cd "$tree" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b -j"$(nproc)") \
  >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage failed"; }
version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$work/tarnwick_${version}_${arch}.deb
dbgsym=$work/tarnwick-dbgsym_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work")"
[ -f "$dbgsym" ] || fail "no $(basename "$dbgsym")"

# lintian: no error and no warning; what it still says is printed.
status=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning \
  "$work/tarnwick_${version}_${arch}.changes" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
[ "$status" -eq 0 ] || fail "lintian exited $status: errors, warnings, or lintian itself failed"
grep -qE '^[A-Z]: ' "$work/lintian.log" || echo "lintian: no tags"

# The package's fields and files.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "package has no dependency on libc6: $depends"
[[ "$depends" == *libjemalloc2* ]] || fail "package has no dependency on libjemalloc2: $depends"
[[ "$depends" == *libmicrohttpd12* ]] || fail "package has no dependency on libmicrohttpd12: $depends"
dpkg-deb -x "$deb" "$work/unpacked"
dpkg-deb -e "$deb" "$work/control"
u=$work/unpacked
for f in usr/sbin/tarnwick usr/share/man/man8/tarnwick.8.gz lib/systemd/system/tarnwick.service \
  lib/systemd/system/tarnwick@.service etc/default/tarnwick usr/share/doc/tarnwick/copyright \
  usr/share/doc/tarnwick/changelog.gz; do
  [ -f "$u/$f" ] || fail "package does not install /$f"
done
[ ! -e "$u/usr/bin/tarnwick" ] || fail "package installs /usr/bin/tarnwick"
grep -qx /etc/default/tarnwick "$work/control/conffiles" || fail "/etc/default/tarnwick is no conffile"
grep -q '^#TARNWICK_PORT=' "$u/etc/default/tarnwick" || fail "the settings file has no TARNWICK_PORT"
grep -q '^#TARNWICK_TARGET=' "$u/etc/default/tarnwick" || fail "the settings file has no TARNWICK_TARGET"
grep -q '^#TARNWICK_METRICS=' "$u/etc/default/tarnwick" || fail "the settings file has no TARNWICK_METRICS"
if grep -E '^[[:space:]]*TARNWICK_' "$u/etc/default/tarnwick"; then fail "the settings file sets a variable"; fi
grep -q '^License: Apache-2.0$' "$u/usr/share/doc/tarnwick/copyright" || fail "copyright names no Apache-2.0"

# An upgrade restarts the running relays, which hand their sessions over,
# instead of stopping them before it and starting them after: no preinst
# stops them, the prerm stops them only on removal, the postinst restarts.
[ ! -e "$work/control/preinst" ] || ! grep -q 'deb-systemd-invoke stop' "$work/control/preinst" ||
  fail "the preinst stops the relay"
grep -q '"$1" = remove' "$work/control/prerm" || fail "the prerm stops the relay on more than removal"
grep -q '_dh_action=restart' "$work/control/postinst" || fail "the postinst does not restart tarnwick.service"
grep -q "try-restart 'tarnwick@\*.service'" "$work/control/postinst" || fail "the postinst does not restart tarnwick@"

# The binary: stripped, hardened, its debugging symbols in -dbgsym.
bin=$u/usr/sbin/tarnwick
readelf -hlSdnW "$bin" >"$work/elf.txt"
if grep -E '\.symtab|\.debug_' "$work/elf.txt"; then fail "the binary is not stripped"; fi
grep -q 'DYN (Position-Independent' "$work/elf.txt" || fail "the binary is no PIE"
grep -q BIND_NOW "$work/elf.txt" || fail "the binary is not linked with -z now"
grep -q GNU_RELRO "$work/elf.txt" || fail "the binary has no RELRO"
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now; do
  grep -q -- "/c++ .*$flag.*tarnwick\.dir/main\.cpp" "$work/build.log" || fail "tarnwick not built with $flag"
done
id=$(sed -n 's/.*Build ID: *//p' "$work/elf.txt")
dpkg-deb -c "$dbgsym" >"$work/dbgsym.txt"
grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$work/dbgsym.txt" ||
  fail "-dbgsym has no symbols for build id $id"

# The manual: compressed, renders without a warning, carries the package's
# version and the sections an operator looks for.
man_out=$(man --warnings -l "$u/usr/share/man/man8/tarnwick.8.gz" 2>&1 >"$work/man.txt") || fail "man failed"
[ -z "$man_out" ] || fail "man: $man_out"
grep -q "tarnwick $version" "$work/man.txt" || fail "the manual does not say version $version"
for section in FILES SIGNALS DIAGNOSTICS BUGS "SEE ALSO"; do
  grep -qx "$section" "$work/man.txt" || fail "the manual has no $section"
done

# The units: systemd's own check says nothing (run against the unpacked
# program and manual), both are enabled into multi-user.target, a bad
# setting is not retried, and the sandbox exposes no more than 2.0.
mkdir "$work/verify"
sed "s|^ExecStart=/usr/sbin/|ExecStart=$u/usr/sbin/|" "$u/lib/systemd/system/tarnwick.service" \
  >"$work/verify/tarnwick.service"
sed "s|^ExecStart=/usr/sbin/|ExecStart=$u/usr/sbin/|" "$u/lib/systemd/system/tarnwick@.service" \
  >"$work/verify/tarnwick@demo.service"
for unit in tarnwick.service tarnwick@demo.service; do
  out=$(MANPATH=$u/usr/share/man isolated systemd-analyze verify "$work/verify/$unit" 2>&1) || fail "verify $unit: $out"
  [ -z "$out" ] || fail "verify $unit: $out"
done
for unit in tarnwick.service tarnwick@.service; do
  f=$u/lib/systemd/system/$unit
  for line in Type=notify RestartPreventExitStatus=1 Restart=on-failure '[Install]' WantedBy=multi-user.target \
    FileDescriptorStoreMax=1025 RestartSec=100ms StartLimitIntervalSec=30s StartLimitBurst=10; do
    grep -qxF "$line" "$f" || fail "$unit has no $line"
  done
  grep -qE '^RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX$' "$f" || fail "$unit: address families"
  if grep -q '^DefaultInstance=' "$f"; then fail "$unit names a default instance"; fi
done
grep -q '^ExecStart=/usr/sbin/tarnwick$' "$u/lib/systemd/system/tarnwick.service" || fail "unit runs another program"
grep -q '^EnvironmentFile=-/etc/default/tarnwick-%i$' "$u/lib/systemd/system/tarnwick@.service" ||
  fail "template does not read /etc/default/tarnwick-%i"
isolated systemd-analyze security --offline=yes --threshold=20 "$u/lib/systemd/system/tarnwick.service" \
  >"$work/security.log" 2>&1 ||
  fail "$(tail -n 3 "$work/security.log")"
grep 'Overall exposure level' "$work/security.log"

# The unpacked program starts as it should.
status=0
err=$(env -i "$bin" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "tarnwick without its variables exited $status"
[[ "$err" == *"env TARNWICK_TARGET required" ]] || fail "tarnwick said: $err"

# Install, enable, remove and purge in a scratch root, with the maintainer
# scripts run against it (DPKG_ROOT).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/log"
touch "$root/var/lib/dpkg/status"
scratch() {  # runs dpkg on the scratch root
  isolated dpkg --root="$root" --log="$root/var/log/dpkg.log" --force-script-chrootless --force-depends "$@" \
    >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
leftovers() { (cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' | sort); }
scratch --install "$deb"
for f in usr/sbin/tarnwick lib/systemd/system/tarnwick.service etc/default/tarnwick; do
  [ -f "$root/$f" ] || fail "dpkg did not install /$f"
done
# Installed, but neither enabled nor started: it has no settings yet.
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/tarnwick.service" ] || fail "install enabled the unit"
isolated systemctl --root="$root" enable tarnwick.service tarnwick@dns.service >>"$work/dpkg.log" 2>&1 ||
  fail "systemctl enable: $(cat "$work/dpkg.log")"
for unit in tarnwick.service tarnwick@dns.service; do
  [ -L "$root/etc/systemd/system/multi-user.target.wants/$unit" ] || fail "systemctl enable made no link for $unit"
done
echo "TARNWICK_PORT=:53" >>"$root/etc/default/tarnwick"
scratch --remove tarnwick
[ ! -e "$root/usr/sbin/tarnwick" ] || fail "removing the package left /usr/sbin/tarnwick"
[ -f "$root/etc/default/tarnwick" ] || fail "removing the package removed the settings"
scratch --purge tarnwick
left=$(leftovers)
[ -z "$left" ] || fail "purge left: $left"
echo "package: ok"
