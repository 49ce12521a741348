# SPDX-License-Identifier: Apache-2.0
# What the tests of real servers on loopback share, sourced after
# `set -euo pipefail`: the tools they need (skipped without one, failed
# under CI, which installs everything), a scratch directory, and the
# servers they start, stopped on every way out.
#
#   . tests/servers.sh
#   servers_init TOOL...      # skips (77) without a tool, or fails under CI=true
#   $work, pids+=(PID)        # the scratch directory; processes to kill at the end
servers_init() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    if [ "${CI:-}" = true ]; then echo "FAIL: $tool is not installed"; exit 1; fi
    echo "skipped: $tool is not installed (scripts/deps test installs it)"
    exit 77
  done
  work=$(mktemp -d)
  pids=()
  trap servers_cleanup EXIT
}
servers_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
