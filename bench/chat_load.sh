#!/usr/bin/env bash
# Load test of non-streaming POST /v1/chat/completions with wrk, next to a baseline: one
# keep-alive exchange with the cheapest possible model server (bench/minimal_model_server,
# single-threaded epoll, fixed answer), which is also the coordinator's model server here.
# The response cache is off, so every request reaches the model. A third row shows the
# cheapest possible extra hop (bench/minimal_proxy: one epoll thread passing requests and
# answers on byte for byte), the ceiling any coordinator can reach on this machine; a fourth
# the same hop with a thread per connection blocking on each receive, the coordinator's way
# of serving, which shows what that way costs here.
# Prints requests/s, p50 and p99 of each, the throughput ratios, the p50 the coordinator
# adds, its processor time per request, and the system calls it makes per request (strace -c
# over a short run); then runs bench/chat_ttft.mjs for time to first token of streamed
# answers (on the test fake).
# Loopback only; each wrk run is bounded by DURATION seconds.
#   DURATION=5 CONNS=32 TTFT_N=200 bench/chat_load.sh  (SKIP_TTFT=1, SKIP_STRACE=1 to leave those out)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
DURATION="${DURATION:-5}"
CONNS="${CONNS:-32}"
command -v wrk >/dev/null || KW_BOOTSTRAP_BENCH=1 "$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DKW_BUILD_TESTS=ON -DKW_BUILD_BENCH=ON >/dev/null
ninja -C "$root/build" kilnworth fake_model_server minimal_model_server minimal_proxy >/dev/null

work="$(mktemp -d)"
coord_pid="" server_pids=""
trap 'kill $coord_pid $server_pids 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Starts a benchmark server that prints "listening on 127.0.0.1:<port>" and sets started_port.
start_listening() {  # name output-file command...
  local name="$1" out="$2"
  shift 2
  "$@" > "$out" &
  server_pids="$server_pids $!"
  for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.1; done
  started_port="$(awk '/listening on/ {print $3}' "$out" | cut -d: -f2)"
  [ -n "$started_port" ] || { echo "chat_load: $name did not start" >&2; exit 1; }
}
start_listening "minimal model server" "$work/min.out" "$root/build/bench/minimal_model_server"
min_port=$started_port
start_listening "minimal proxy" "$work/proxy.out" "$root/build/bench/minimal_proxy" "$min_port"
proxy_port=$started_port
start_listening "minimal threaded proxy" "$work/tproxy.out" "$root/build/bench/minimal_proxy" "$min_port" 0 -threads
tproxy_port=$started_port


port=$((20000 + RANDOM % 20000))
# Every load connection comes from 127.0.0.1: the per-address share is lifted for them.
printf 'prewarm_model: false\nheartbeat: 1s\nmax_connections_per_client: 100000\ndb: %s/kw.db\nprovider:\n  ollama_url: http://127.0.0.1:%s\ncache:\n  enabled: false\n' \
  "$work" "$min_port" > "$work/config.yaml"
# One log line per request: keep it off the terminal and out of the measurement.
(cd "$work" && exec "$root/build/kilnworth" -config config.yaml -port "$port" 2>/dev/null) &
coord_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done

chat_body='{"model":"llama3:8b","messages":[{"role":"user","content":"hi"}]}'
# The prompt the coordinator builds from that conversation. The doubled backslash survives
# the Lua string literal below as the JSON escape \n.
base_body='{"model":"llama3:8b","prompt":"user: hi\\n","stream":false}'
status="$(curl -s -o "$work/probe" -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
  -d "$chat_body" "http://127.0.0.1:$port/v1/chat/completions" || true)"
if [ "$status" != "200" ]; then
  echo "chat_load: POST /v1/chat/completions answered $status: $(head -c 300 "$work/probe")" >&2
  exit 1
fi

post_script() {  # file body
  cat > "$1" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$2'
EOF
}
post_script "$work/chat.lua" "$chat_body"
post_script "$work/base.lua" "$base_body"

# Processor time of a process so far, all threads, user and system, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# url script -> "rps p50_ms p99_ms non2xx requests"
measure() {
  wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -s "$2" "$1" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /Requests\/sec/ {rps = $2}
    /^ +50%/ {p50 = ms($2)}
    /^ +99%/ {p99 = ms($2)}
    /Non-2xx or 3xx responses/ {bad = $NF}
    /requests in/ {n = $1}
    END {printf "%s %.3f %.3f %d %d\n", rps, p50, p99, bad, n}'
}

ticks_before="$(cpu_ticks "$coord_pid")"
read -r crps cp50 cp99 cbad creqs < <(measure "http://127.0.0.1:$port/v1/chat/completions" "$work/chat.lua")
ticks_after="$(cpu_ticks "$coord_pid")"
read -r brps bp50 bp99 bbad _ < <(measure "http://127.0.0.1:$min_port/api/generate" "$work/base.lua")
read -r prps pp50 pp99 pbad _ < <(measure "http://127.0.0.1:$proxy_port/api/generate" "$work/base.lua")
read -r trps tp50 tp99 tbad _ < <(measure "http://127.0.0.1:$tproxy_port/api/generate" "$work/base.lua")

echo "non-streaming chat, $CONNS connections, ${DURATION}s each (latencies in ms)"
printf '%-34s %10s %9s %9s %8s\n' target "req/s" p50 p99 non-2xx
printf '%-34s %10s %9s %9s %8s\n' "coordinator /v1/chat/completions" "$crps" "$cp50" "$cp99" "$cbad"
printf '%-34s %10s %9s %9s %8s\n' "minimal model server /api/generate" "$brps" "$bp50" "$bp99" "$bbad"
printf '%-34s %10s %9s %9s %8s\n' "minimal proxy in front of it" "$prps" "$pp50" "$pp99" "$pbad"
printf '%-34s %10s %9s %9s %8s\n' "the same, a thread per connection" "$trps" "$tp50" "$tp99" "$tbad"
awk -v c="$crps" -v b="$brps" -v p="$prps" -v t="$trps" -v cp="$cp50" -v bp="$bp50" -v pp="$pp50" -v tp="$tp50" \
  'BEGIN {printf "throughput ratio (coordinator/baseline): %.3f (the minimal proxy: %.3f; with a thread per connection: %.3f)\n", c / b, p / b, t / b
          printf "added p50: %.3f ms (the minimal proxy: %.3f ms; with a thread per connection: %.3f ms)\n", cp - bp, pp - bp, tp - bp}'
# Less swayed by the other processes on the machine than the rates: what one request costs
# the coordinator itself.
awk -v t="$((ticks_after - ticks_before))" -v hz="$(getconf CLK_TCK)" -v n="$creqs" \
  'BEGIN {printf "coordinator processor time per request: %.1f us (all threads, user and system)\n", t / hz * 1e6 / n}'
if [ "$cbad" != "0" ] || [ "$bbad" != "0" ] || [ "$pbad" != "0" ] || [ "$tbad" != "0" ]; then echo "warning: some answers were not 2xx" >&2; fi

if [ "${SKIP_STRACE:-0}" != "1" ] && command -v strace >/dev/null; then
  # Every thread of the coordinator, over a short run at 8 connections; strace slows the
  # run down but not the count per request.
  strace -c -f -q -p "$coord_pid" -o "$work/strace.txt" &
  strace_pid=$!
  sleep 0.5
  sreqs="$(wrk -t1 -c8 -d2s -s "$work/chat.lua" "http://127.0.0.1:$port/v1/chat/completions" | awk '/requests in/ {print $1}')"
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  calls="$(awk '/^100.00/ {print $4}' "$work/strace.txt")"
  awk -v c="$calls" -v r="$sreqs" 'BEGIN {printf "system calls per request: %.1f (%d calls, %d requests)\n", c / r, c, r}'
  sort -k4 -n -r "$work/strace.txt" | awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" {printf "  %-16s %d\n", $NF, $4}' | head -8
fi

if [ "${SKIP_TTFT:-0}" != "1" ]; then
  echo
  # Streaming needs a model server that streams: the script runs its own coordinator on the
  # test fake, with the cache off as here.
  KW_BUILD_DIR="$root/build" node "$root/bench/chat_ttft.mjs"
fi
