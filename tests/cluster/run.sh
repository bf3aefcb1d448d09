#!/usr/bin/env bash
# The cluster test bed: a coordinator and three workers on hosts of their own, each a network
# namespace, plus one namespace holding a simulated fleet of 1,000 nodes. The suites in
# cluster.test.mjs run inside the coordinator's namespace (the user's laptop) and cut, slow
# and break the links to the workers.
#
#   coordinator namespace ("c"): bridge br0 10.77.0.1/24; the test client runs here
#   worker namespaces w1..w3:    eth0 10.77.0.11-13, a worker on :9000 and its own fake model
#                                server on 127.0.0.1:11434; the UTS namespace gives each its
#                                own host name, so node IDs are w1-9000 ...
#   fleet namespace ("f"):       eth0 10.77.0.50 on a veth into br0; 10.77.4.0/22 on its
#                                loopback, routed from c, so each simulated node has an
#                                address of its own
#
# Link faults: this kernel has no netem, so each worker's link is a VDE wire, a tap device at
# either end (one in the worker's namespace, one in br0) joined by wirefilter, whose
# management socket sets delay and jitter at run time. Loss and partitions are nftables
# rules in the worker's namespace. Nothing leaves these namespaces: the root namespace has
# no route to 10.77.0.0/16.
#
# Needs root, network namespaces and /dev/net/tun; skipped with one line otherwise.
# Everything created here (processes, links, namespaces, the temporary folder) is removed on
# every way out.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KW_BUILD_DIR:-$root/build}"

skip() {
  echo "cluster bed: skipped — $1"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "it needs root to create network namespaces"
for tool in ip nft vde_switch wirefilter unshare node; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (scripts/bootstrap.sh installs iproute2, nftables and vde2)"
done
[ -c /dev/net/tun ] || skip "/dev/net/tun is missing"
bin="$build/kilnworth"
fake="$build/tests/fake_model_server"
for f in "$bin" "$fake"; do [ -x "$f" ] || { echo "cluster bed: $f is not built" >&2; exit 1; }; done

prefix="kwc$$"
ns_c="${prefix}c"
ns_f="${prefix}f"
tmp="$(mktemp -d /tmp/kw-cluster.XXXXXX)"
namespaces=()
pidfiles=()

cleanup() {
  local status=$?
  set +e
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -CONT "$pid" 2>/dev/null; kill -KILL "$pid" 2>/dev/null; done
  done
  for f in "${pidfiles[@]}"; do [ -s "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

add_ns() {
  ip netns add "$1" || skip "this machine does not allow network namespaces"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

wait_for_link() {  # namespace, link name
  for _ in $(seq 100); do
    ip -n "$1" link show "$2" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "cluster bed: link $2 did not appear in $1" >&2
  return 1
}

add_ns "$ns_c"
ip -n "$ns_c" link add br0 type bridge
ip -n "$ns_c" addr add 10.77.0.1/24 dev br0
ip -n "$ns_c" link set br0 up

workers_json=""
for i in 1 2 3; do
  ns="${prefix}w$i"
  add_ns "$ns"
  # The coordinator's end of the wire, a port of the bridge.
  ip netns exec "$ns_c" vde_switch --tap "w$i" --sock "$tmp/c-w$i.sw" --daemon --pidfile "$tmp/c-w$i.pid"
  pidfiles+=("$tmp/c-w$i.pid")
  # The worker's end: its only network interface.
  ip netns exec "$ns" vde_switch --tap eth0 --sock "$tmp/w$i.sw" --daemon --pidfile "$tmp/w$i.pid"
  pidfiles+=("$tmp/w$i.pid")
  wait_for_link "$ns_c" "w$i"
  wait_for_link "$ns" eth0
  ip -n "$ns_c" link set "w$i" master br0 up
  ip -n "$ns" addr add "10.77.0.1$i/24" dev eth0
  ip -n "$ns" link set eth0 up
  wirefilter -v "$tmp/c-w$i.sw:$tmp/w$i.sw" -M "$tmp/w$i.mgmt" --daemon --pidfile "$tmp/wf$i.pid"
  pidfiles+=("$tmp/wf$i.pid")
  workers_json+="${workers_json:+,}{\"name\":\"w$i\",\"ns\":\"$ns\",\"ip\":\"10.77.0.1$i\",\"mgmt\":\"$tmp/w$i.mgmt\"}"
done

add_ns "$ns_f"
ip -n "$ns_c" link add fleet0 type veth peer name eth0 netns "$ns_f"
ip -n "$ns_c" link set fleet0 master br0 up
ip -n "$ns_f" addr add 10.77.0.50/24 dev eth0
ip -n "$ns_f" link set eth0 up
# On the loopback device the whole prefix is local: any 10.77.4.0-10.77.7.255 reaches the fleet.
ip -n "$ns_f" addr add 10.77.4.0/22 dev lo
ip -n "$ns_c" route add 10.77.4.0/22 via 10.77.0.50

for _ in $(seq 100); do [ -S "$tmp/w3.mgmt" ] && break; sleep 0.05; done

export KW_CLUSTER="{\"tmp\":\"$tmp\",\"kilnworth\":\"$bin\",\"fake\":\"$fake\",\"coordinator\":{\"ns\":\"$ns_c\",\"ip\":\"10.77.0.1\"},\"workers\":[$workers_json],\"fleet\":{\"ns\":\"$ns_f\",\"ip\":\"10.77.0.50\",\"first\":\"10.77.4.0\"}}"
echo "cluster bed: hosts ready in ${SECONDS}s ($(nproc) cores)"
# Extra arguments go to node's test runner (e.g. --test-name-pattern=loss). It runs in the
# background so that a signal is acted on at once: bash runs traps only between commands,
# and `wait` is one that a signal interrupts.
ip netns exec "$ns_c" node --test --test-concurrency=1 "$@" "$root/tests/cluster/cluster.test.mjs" &
wait $!
