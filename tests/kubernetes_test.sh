#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Kubernetes manifests: each pod template as unprivileged as the relay
# allows, and the relay per node (the DaemonSet's pod, on the host's
# network) played by `podman kube play` with the image built from this
# clone, relaying a round trip, then taken down.
set -euo pipefail
. "$(dirname "$0")/container.sh"
container_init "$1" "$2" catatonit
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed (scripts/deps test installs it)"
manifests=$src/deploy/kubernetes

# What each pod template asks for.
python3 - "$manifests" <<'PY' || fail "the manifests"
import os, sys, yaml
d = sys.argv[1]
docs = {}
for name in sorted(os.listdir(d)):
    if name.endswith(".yaml"):
        with open(os.path.join(d, name)) as f:
            for doc in yaml.safe_load_all(f):
                docs[doc["kind"]] = doc
assert set(docs) >= {"ConfigMap", "Deployment", "DaemonSet", "Service", "Kustomization"}, set(docs)
assert set(docs["ConfigMap"]["data"]) == {"TARNWICK_PORT", "TARNWICK_TARGET"}
for kind in ("Deployment", "DaemonSet"):
    pod = docs[kind]["spec"]["template"]["spec"]
    assert pod["securityContext"]["runAsNonRoot"] is True, kind
    (c,) = pod["containers"]
    sc = c["securityContext"]
    assert sc["readOnlyRootFilesystem"] is True, kind
    assert sc["capabilities"] == {"drop": ["ALL"], "add": ["NET_BIND_SERVICE"]}, kind
    assert c["resources"]["limits"]["cpu"], kind
    assert c["envFrom"] == [{"configMapRef": {"name": docs["ConfigMap"]["metadata"]["name"]}}], kind
    # The metrics on the pod's addresses (the Deployment's own network's),
    # or on its one address (the node's, in the DaemonSet's), announced
    # to Prometheus.
    env = {e["name"]: e for e in c["env"]}
    if kind == "Deployment":
        assert env["TARNWICK_METRICS"]["value"] == ":9541", kind
    else:
        assert env["POD_IP"]["valueFrom"] == {"fieldRef": {"fieldPath": "status.podIP"}}, kind
        assert env["TARNWICK_METRICS"]["value"] == "$(POD_IP):9541", kind
        assert [e["name"] for e in c["env"]].index("POD_IP") < [e["name"] for e in c["env"]].index("TARNWICK_METRICS")
    assert {"name": "metrics", "containerPort": 9541, "protocol": "TCP"} in c["ports"], kind
    notes = docs[kind]["spec"]["template"]["metadata"]["annotations"]
    assert notes == {"prometheus.io/scrape": "true", "prometheus.io/port": "9541", "prometheus.io/path": "/metrics"}, kind
assert docs["DaemonSet"]["spec"]["template"]["spec"]["hostNetwork"] is True
ports = docs["Service"]["spec"]["ports"]
assert all(p["protocol"] == "UDP" for p in ports), ports
labels = docs["Deployment"]["spec"]["template"]["metadata"]["labels"]
assert docs["Service"]["spec"]["selector"].items() <= labels.items()
assert set(docs["Kustomization"]["resources"]) == {"configmap.yaml", "deployment.yaml", "service.yaml"}
PY

deb=$(tarnwick_deb)
image=$(tarnwick_image "$deb")
step "package and image built"
pm load -i "$image" >"$work/load.log" 2>&1 || fail "podman load"

# The settings of this test in the ConfigMap; podman (4.3) plays Pods and
# Deployments, not DaemonSets, so the DaemonSet's pod template runs as a
# Deployment of one.
echo_target
port=$(lowport)
sed -e "s|^\\(  TARNWICK_PORT:\\).*|\\1 \"127.0.0.1:$port\"|" \
  -e "s|^\\(  TARNWICK_TARGET:\\).*|\\1 \"127.0.0.1:$target\"|" "$manifests/configmap.yaml" >"$work/configmap.yaml"
grep -q "127.0.0.1:$port" "$work/configmap.yaml" || fail "no TARNWICK_PORT in the ConfigMap"
# podman plays no status.podIP: the metrics go on a free loopback port of
# the host's network instead, scraped below.
metrics=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$manifests/daemonset.yaml" "$work/pod.yaml" "$metrics" <<'PY' || fail "the pod's manifest"
import sys, yaml
with open(sys.argv[1]) as f:
    doc = yaml.safe_load(f)
doc["kind"] = "Deployment"
(c,) = doc["spec"]["template"]["spec"]["containers"]
c["env"] = [{"name": "TARNWICK_METRICS", "value": f"127.0.0.1:{sys.argv[3]}"}]
# In the host's network nothing is published.
c.pop("ports", None)
with open(sys.argv[2], "w") as f:
    yaml.safe_dump(doc, f)
PY
# Run from the scratch directory, and told not to: podman would build the
# image from a directory named like it in the current one.
(cd "$work" && pm kube play --build=false --configmap configmap.yaml pod.yaml) >"$work/play.log" 2>&1 ||
  fail "podman kube play"
waitbound "$port"
roundtrip "$port" || fail "round trip through the pod"
waituntil 10 python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$metrics/metrics', timeout=2)" ||
  fail "no metrics from the pod"
python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$metrics/metrics', timeout=2).read().decode())" |
  grep -qx 'tarnwick_relayed_datagrams_total{direction="in"} [1-9][0-9]*' || fail "the pod's metrics counted no datagram"
step "pod played, relaying and scraped"

# Run as the manifest says.
c=$(pm ps --filter label=app.kubernetes.io/name=tarnwick-node --format '{{.Names}}' | grep -v infra | head -n1)
[ -n "$c" ] || c=$(pm ps --format '{{.Names}}' | grep -- '-tarnwick$' | head -n1)
[ -n "$c" ] || fail "no relay container in the pod: $(pm ps -a)"
[ "$(pm inspect "$c" --format '{{.HostConfig.ReadonlyRootfs}}')" = true ] || fail "the root is writable"
pid=$(pm inspect "$c" --format '{{.State.Pid}}')
uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
[ "$uid" = 65532 ] || fail "the relay runs as $uid"
bounding=$(awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")
[ "$bounding" = 0000000000000400 ] || fail "the relay may have capabilities $bounding"

pm kube down "$work/pod.yaml" >>"$work/play.log" 2>&1 || fail "podman kube down"
[ -z "$(pm pod ps -q)" ] || fail "pods left: $(pm pod ps)"
[ -z "$(pm ps -aq)" ] || fail "containers left: $(pm ps -a)"
! bound "$port" || fail "port $port still bound after kube down"
step "kubernetes: ok"
