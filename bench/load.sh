#!/usr/bin/env bash
# Load test of GET /health with wrk at 16 and 256 connections, next to a baseline: the
# fake model server's GET /api/tags on the same HTTP stack without the coordinator's
# middleware. Prints requests/s, p99 latency and the coordinator/baseline ratio; then
# GET /metrics next to GET /health at 256 connections (what a scrape costs over the
# cheapest answer).
# Loopback only; each run is bounded by DURATION seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
DURATION="${DURATION:-5}"
command -v wrk >/dev/null || KW_BOOTSTRAP_BENCH=1 "$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
ninja -C "$root/build" kilnworth fake_model_server >/dev/null

work="$(mktemp -d)"
trap 'kill $coord_pid $fake_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))
printf 'prewarm_model: false\nmax_connections_per_client: 100000\nprovider:\n  ollama_url: http://127.0.0.1:1\n' > "$work/config.yaml"
(cd "$work" && exec "$root/build/kilnworth" -config config.yaml -port "$port" 2>/dev/null) &
coord_pid=$!
"$root/build/tests/fake_model_server" > "$work/fake.out" &
fake_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && grep -q listening "$work/fake.out" && break
  sleep 0.1
done
fake_port="$(awk '/listening on/ {print $3}' "$work/fake.out")"

measure() {  # url connections -> "rps p99"
  wrk -t2 -c"$2" -d"${DURATION}s" --latency "$1" | awk '
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {p99=$2}
    END {print rps, p99}'
}

printf '%-6s %14s %10s %14s %10s %7s\n' conns "coord req/s" "coord p99" "base req/s" "base p99" ratio
for c in 16 256; do
  read -r crps cp99 < <(measure "http://127.0.0.1:$port/health" "$c")
  read -r brps bp99 < <(measure "http://127.0.0.1:$fake_port/api/tags" "$c")
  ratio="$(awk -v a="$crps" -v b="$brps" 'BEGIN {printf "%.2f", a / b}')"
  printf '%-6s %14s %10s %14s %10s %7s\n' "$c" "$crps" "$cp99" "$brps" "$bp99" "$ratio"
done

printf '\n%-9s %14s %10s %14s %10s %7s\n' conns "metrics req/s" "p99" "health req/s" "p99" ratio
read -r mrps mp99 < <(measure "http://127.0.0.1:$port/metrics" 256)
read -r hrps hp99 < <(measure "http://127.0.0.1:$port/health" 256)
ratio="$(awk -v a="$mrps" -v b="$hrps" 'BEGIN {printf "%.2f", a / b}')"
printf '%-9s %14s %10s %14s %10s %7s\n' 256 "$mrps" "$mp99" "$hrps" "$hp99" "$ratio"
