#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The built relay's metrics as Prometheus reads them, on loopback: known
# traffic relayed, the text form checked by promtool, a Prometheus of this
# test's own scraping the relay every second, and every figure that it
# stored compared with the stats line (read from OpenMetrics, as the unit it
# kept shows); the alerting rules checked, tested and loaded. Prometheus
# keeps its data in a scratch directory and is stopped on every way out.
set -euo pipefail
tarnwick=$1
rules=$(realpath "$2")
. "${0%/*}/servers.sh"
servers_init prometheus promtool python3
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; tail -n 40 "$f"; done; exit 1; }
# Starts a server with its standard output and error in files; it lives 110 s
# at most, less than the test's own limit, so that none outlives a test that
# is killed. Its process, below timeout's, in $spawned.
spawn() {  # out, err, command...
  local out=$1 err=$2 i
  shift 2
  timeout 110 "$@" >"$out" 2>"$err" &
  pids+=($!)
  for i in $(seq 50); do
    spawned=$(awk '{ print $1 }' "/proc/$!/task/$!/children" 2>/dev/null || true)
    [ -n "$spawned" ] && return 0
    sleep 0.1
  done
  fail "$1 did not start"
}
# The port that process $1 listens on in table $2 (/proc/net/udp, or tcp
# for a listening TCP socket), read from its own descriptors once it has
# bound (at most ten seconds): every server here is given port 0.
boundport() {
  local inodes ports
  for _ in $(seq 100); do
    inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | paste -sd' ')
    ports=$(awk -v inodes="$inodes" -v tcp="$([[ $2 == */tcp* ]] && echo 1)" 'BEGIN { n = split(inodes, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
      FNR > 1 && ($10 in want) && (!tcp || $4 == "0A") { split($2, a, ":"); print a[2] }' "$2" | sort -u)
    case $ports in
      "") sleep 0.1 ;;
      *[!0-9A-F]*) fail "process $1 has several ports in $2: $ports" >&2 ;;
      *) echo $((16#$ports)); return 0 ;;
    esac
  done
  fail "process $1 bound no port in $2" >&2
}

# The rules: well formed, and their own test passes.
promtool check rules "$rules/tarnwick-rules.yaml" >"$work/rules.log" 2>&1 || fail "promtool check rules"
promtool test rules "$rules/tarnwick-rules.test.yaml" >>"$work/rules.log" 2>&1 || fail "promtool test rules"

spawn "$work/echo.port" "$work/echo.log" python3 -u -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
while True:
    data, sender = s.recvfrom(65536)
    s.sendto(data, sender)'
for _ in $(seq 50); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
target=$(head -n1 "$work/echo.port")
[ -n "$target" ] || fail "the echo target did not start"

spawn /dev/null "$work/relay.log" env TARNWICK_PORT=127.0.0.1:0 TARNWICK_TARGET=127.0.0.1:$target \
  TARNWICK_METRICS=127.0.0.1:0 "$tarnwick"
relay_pid=$spawned
relay=$(boundport "$relay_pid" /proc/net/udp)
metrics=$(boundport "$relay_pid" /proc/net/tcp)
grep -q "metrics listening on tcp 127.0.0.1:$metrics\$" "$work/relay.log" || fail "no metrics line for port $metrics"

# Known traffic: 50 datagrams of 100 bytes and one of 3,000, each echoed,
# from one client: the long one is cut to 2,048 bytes on the way in and its
# echo to 1,024 on the way out.
python3 - "$relay" <<'PY' || fail "traffic"
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for i, size in enumerate([100] * 50 + [3000]):
    payload = bytes([65 + i % 26]) * size
    for _ in range(3):
        s.sendto(payload, ("127.0.0.1", int(sys.argv[1])))
        try:
            got = s.recv(65536)
            break
        except socket.timeout:
            pass
    else:
        raise SystemExit(f"datagram {i} not answered")
    assert got == payload[:1024], (i, len(got))
PY

# Both forms from the relay; promtool (of Prometheus 2.42) reads the text
# form only, and Prometheus asks for OpenMetrics first.
fetch() {  # an Accept header, a file
  python3 - "$metrics" "$1" "$2" <<'PY'
import sys, urllib.request
port, accept, out = sys.argv[1:]
req = urllib.request.Request(f"http://127.0.0.1:{port}/metrics", headers={"Accept": accept} if accept else {})
with urllib.request.urlopen(req, timeout=5) as r, open(out, "w") as f:
    f.write(r.headers["Content-Type"] + "\n" + r.read().decode())
PY
}
fetch "" "$work/text.out" || fail "fetching the text form"
fetch "application/openmetrics-text;version=1.0.0" "$work/open.out" || fail "fetching OpenMetrics"
[ "$(head -n1 "$work/text.out")" = "text/plain; version=0.0.4; charset=utf-8" ] || fail "text form: $(head -n1 "$work/text.out")"
[ "$(head -n1 "$work/open.out")" = "application/openmetrics-text; version=1.0.0; charset=utf-8" ] ||
  fail "OpenMetrics: $(head -n1 "$work/open.out")"
[ "$(tail -n1 "$work/open.out")" = "# EOF" ] || fail "OpenMetrics does not end in # EOF"
tail -n +2 "$work/text.out" | promtool check metrics >"$work/promtool.log" 2>&1 || fail "promtool check metrics"
[ ! -s "$work/promtool.log" ] || fail "promtool check metrics: $(cat "$work/promtool.log")"

cat >"$work/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $rules/tarnwick-rules.yaml
scrape_configs:
  - job_name: tarnwick
    static_configs:
      - targets: ["127.0.0.1:$metrics"]
CONF
spawn /dev/null "$work/prometheus.log" prometheus --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" --web.listen-address=127.0.0.1:0 --log.level=warn
prometheus_pid=$spawned
api=$(boundport "$prometheus_pid" /proc/net/tcp)

# The stats line of the same figures, after the traffic: no figure moves
# while Prometheus scrapes.
kill -USR1 "$relay_pid"
for _ in $(seq 50); do grep -q ' stats ' "$work/relay.log" && break; sleep 0.1; done
line=$(grep -o 'stats .*' "$work/relay.log" | tail -n1)
[ -n "$line" ] || fail "no stats line"
echo "$line"

# The engine it serves with: the one asked for, or the relay's own, epoll.
case ${TARNWICK_ENGINE:-} in
  io_uring) engine=io_uring ;;
  *) engine=epoll ;;
esac

# Every figure of the line, as Prometheus stored it (30 s at most for its
# first scrapes and its rules), the engine, and the rate() of
# docs/metrics.md.
python3 - "$api" "$line" "$engine" <<'PY' || fail "Prometheus's figures"
import json, sys, time, urllib.parse, urllib.request
api, line, engine = sys.argv[1], sys.argv[2], sys.argv[3]
figures = dict(pair.split("=") for pair in line.split()[1:])
series = {
    "sessions": 'tarnwick_sessions',
    "created": 'tarnwick_sessions_created_total',
    "pruned": 'tarnwick_sessions_pruned_total',
    "in": 'tarnwick_relayed_datagrams_total{direction="in"}',
    "in_bytes": 'tarnwick_relayed_bytes_total{direction="in"}',
    "in_cut": 'tarnwick_cut_datagrams_total{direction="in"}',
    "out": 'tarnwick_relayed_datagrams_total{direction="out"}',
    "out_bytes": 'tarnwick_relayed_bytes_total{direction="out"}',
    "out_cut": 'tarnwick_cut_datagrams_total{direction="out"}',
    "dial_failed": 'tarnwick_dial_failures_total',
    "in_dropped": 'tarnwick_dropped_datagrams_total{direction="in"}',
    "out_dropped": 'tarnwick_dropped_datagrams_total{direction="out"}',
    "log_dropped": 'tarnwick_log_dropped_lines_total',
    "ended_early": 'tarnwick_sessions_ended_early_total',
    "ring_empty": 'tarnwick_ring_empty_total',
    "ring_lost": 'tarnwick_ring_lost_total',
    "kernel_declined": 'tarnwick_kernel_declined_sessions_total',
    "kernel_passed": 'tarnwick_kernel_passed_datagrams_total',
}
assert set(figures) == set(series), f"figures without a series here: {set(figures) ^ set(series)}"
expected = {"sessions": 1, "created": 1, "in": 51, "in_bytes": 50 * 100 + 2048, "in_cut": 1,
            "out": 51, "out_bytes": 50 * 100 + 1024, "out_cut": 1}
for name, value in expected.items():
    assert int(figures[name]) == value, f"stats line {name}={figures[name]}, not {value}"

def query(q):
    url = f"http://127.0.0.1:{api}/api/v1/query?" + urllib.parse.urlencode({"query": q})
    with urllib.request.urlopen(url, timeout=5) as r:
        answer = json.load(r)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]

def until(what, check):
    deadline = time.time() + 30
    while True:
        try:
            got = check()
            if got is not None:
                return got
        except OSError:
            pass
        if time.time() > deadline:
            raise SystemExit(f"no {what} within 30 s")
        time.sleep(0.2)

until("scrape of the relay", lambda: True if [r for r in query('up{job="tarnwick"}') if r["value"][1] == "1"] else None)
for name, s in series.items():
    result = query(s)
    assert len(result) == 1, (s, result)
    assert result[0]["metric"]["job"] == "tarnwick", result
    value = result[0]["value"][1]
    assert int(float(value)) == int(figures[name]), f"{s} = {value}, the stats line's {name} = {figures[name]}"
    print(f"{s} = {value}")
told = [(r["metric"].get("engine"), r["value"][1]) for r in query('tarnwick_engine_info')]
assert told == [(engine, "1")], f"tarnwick_engine_info: {told}, not {engine}"
print(f'tarnwick_engine_info{{engine="{engine}"}} = 1')
rate = until("rate over two scrapes", lambda: query('rate(tarnwick_relayed_datagrams_total{direction="in"}[1m])') or None)
print(f"rate(tarnwick_relayed_datagrams_total[1m]) = {rate[0]['value'][1]} (no traffic since)")
# The unit is told only in OpenMetrics: Prometheus scraped that form.
metadata = until("metadata", lambda: json.load(urllib.request.urlopen(
    f"http://127.0.0.1:{api}/api/v1/metadata?metric=tarnwick_relayed_bytes", timeout=5))["data"] or None)
assert metadata["tarnwick_relayed_bytes"][0]["unit"] == "bytes", metadata
assert metadata["tarnwick_relayed_bytes"][0]["type"] == "counter", metadata
groups = until("rules", lambda: json.load(urllib.request.urlopen(f"http://127.0.0.1:{api}/api/v1/rules", timeout=5))["data"]["groups"] or None)
assert [g["name"] for g in groups] == ["tarnwick"] and len(groups[0]["rules"]) == 5, groups
assert all(r["health"] != "err" for r in groups[0]["rules"]), groups
PY

messages=$(sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //' "$work/relay.log" | grep -v '^stats \|^engine epoll, io_uring refused: ' |
  paste -sd'|')
[ "$messages" = "tarnwick initialized|metrics listening on tcp 127.0.0.1:$metrics" ] || fail "the relay logged: $messages"
echo "prometheus: ok"
