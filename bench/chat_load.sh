#!/usr/bin/env bash
# Load test of non-streaming POST /v1/chat/completions with wrk, next to a baseline: one
# keep-alive exchange with the cheapest possible model server (bench/minimal_model_server,
# single-threaded epoll, fixed answer), which is also the coordinator's model server here.
# The response cache is off, so every request reaches the model. A third row shows the
# cheapest possible extra hop (bench/minimal_proxy: one epoll thread passing requests and
# answers on byte for byte), the ceiling any coordinator can reach on this machine; a fourth
# the same hop with a thread per connection blocking on each receive, the coordinator's way
# of serving: the ratios are taken against that threaded hop.
#
# Everything is pinned so that the parts do not take each other's cores: the model server on
# core 0, wrk on cores 1-3, the coordinator and the hops on cores 4-14 (11 cores; fewer on a
# smaller machine). Each run of wrk lasts DURATION seconds; the core count and the load
# average are printed with every table, since other processes on the machine sway the rates.
#
# Sections (each can be left out):
#   the connection sweep (CONNS_LIST, default "8 32 128 512"; SKIP_SWEEP=1): requests/s and p99 of the
#     coordinator and of the threaded hop, their ratios, wrk's time-outs, and the
#     coordinator's processor time per request (all threads, user and system);
#   the core sweep (SKIP_CORES=1 to leave out): the coordinator on 2 and on 8 cores, and the
#     threaded hop on the same 8, at CORE_CONNS (32) connections;
#   the grown database (SKIP_GROWN=1): the coordinator on a fresh database and on one that
#     already holds GROWN_RECORDS chat records (default 5,000,000: tasks and events, half
#     each, copies of a real request's), with the database file reads per request of each
#     (pread64 calls counted by strace over a short run) and the bytes read from storage;
#   system calls per request (SKIP_STRACE=1), and time to first token of streamed answers
#     from bench/chat_ttft.mjs (SKIP_TTFT=1).
# KILNWORTH=/path/to/kilnworth measures another build of the coordinator; EXTRA_CONFIG adds
# lines to its configuration (EXTRA_CONFIG='stall_after: 0s' measures without the stall watch).
# Loopback only.
#   DURATION=5 CONNS_LIST="8 32" SKIP_GROWN=1 bench/chat_load.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
DURATION="${DURATION:-5}"
CONNS_LIST="${CONNS_LIST:-8 32 128 512}"
CORE_CONNS="${CORE_CONNS:-32}"
GROWN_RECORDS="${GROWN_RECORDS:-5000000}"
command -v wrk >/dev/null || KW_BOOTSTRAP_BENCH=1 "$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DKW_BUILD_TESTS=ON -DKW_BUILD_BENCH=ON >/dev/null
ninja -C "$root/build" kilnworth fake_model_server minimal_model_server minimal_proxy >/dev/null
kilnworth="${KILNWORTH:-$root/build/kilnworth}"

cores="$(nproc)"
last=$((cores - 1))
# Core sets: the model server, wrk, and the server under test.
model_cpu=0
wrk_cpus="1-$((last < 3 ? last : 3))"
server_cpus="$((last < 4 ? last : 4))-$last"
server_first="${server_cpus%-*}"
cpus_from() {  # first count -> "first-(first+count-1)", clipped to the machine
  local end=$(($1 + $2 - 1))
  [ "$end" -le "$last" ] || end=$last
  echo "$1-$end"
}

work="$(mktemp -d)"
coord_pid="" server_pids=""
trap 'kill $coord_pid $server_pids 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

machine() { echo "($cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg))"; }

# Starts a benchmark server that prints "listening on 127.0.0.1:<port>" and sets started_port.
start_listening() {  # name output-file cpus command...
  local name="$1" out="$2" cpus="$3"
  shift 3
  taskset -c "$cpus" "$@" > "$out" &
  server_pids="$server_pids $!"
  started_pid=$!
  for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.1; done
  started_port="$(awk '/listening on/ {print $3}' "$out" | cut -d: -f2)"
  [ -n "$started_port" ] || { echo "chat_load: $name did not start" >&2; exit 1; }
}
start_listening "minimal model server" "$work/min.out" "$model_cpu" "$root/build/bench/minimal_model_server"
min_port=$started_port
start_listening "minimal proxy" "$work/proxy.out" "$server_cpus" "$root/build/bench/minimal_proxy" "$min_port"
proxy_port=$started_port
start_listening "minimal threaded proxy" "$work/tproxy.out" "$server_cpus" \
  "$root/build/bench/minimal_proxy" "$min_port" 0 -threads
tproxy_port=$started_port
tproxy_pid=$started_pid

# Starts the coordinator on the database file given, on the server cores; sets port and coord_pid.
start_coordinator() {  # database-file
  stop_coordinator
  port=$((20000 + RANDOM % 20000))
  # Every load connection comes from 127.0.0.1: the per-address share is lifted for them.
  printf 'prewarm_model: false\nheartbeat: 1s\nmax_connections_per_client: 100000\ndb: %s\nprovider:\n  ollama_url: http://127.0.0.1:%s\ncache:\n  enabled: false\n' \
    "$1" "$min_port" > "$work/config.yaml"
  [ -z "${EXTRA_CONFIG:-}" ] || printf '%s\n' "$EXTRA_CONFIG" >> "$work/config.yaml"
  # One log line per request: keep it off the terminal and out of the measurement.
  (cd "$work" && exec taskset -c "$server_cpus" "$kilnworth" -config config.yaml -port "$port" 2>/dev/null) &
  coord_pid=$!
  for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done
  local status
  status="$(curl -s -o "$work/probe" -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
    -d "$chat_body" "http://127.0.0.1:$port/v1/chat/completions" || true)"
  if [ "$status" != "200" ]; then
    echo "chat_load: POST /v1/chat/completions answered $status: $(head -c 300 "$work/probe")" >&2
    exit 1
  fi
}
stop_coordinator() {
  if [ -n "$coord_pid" ]; then
    kill "$coord_pid" 2>/dev/null || true
    wait "$coord_pid" 2>/dev/null || true
    coord_pid=""
  fi
}
# Moves a running process, every thread of it, to other cores; threads it starts later follow.
# Thread by thread: threads that end meanwhile are passed over.
pin() {
  local tid
  for tid in $(ls "/proc/$1/task"); do taskset -pc "$2" "$tid" >/dev/null 2>&1 || true; done
}

chat_body='{"model":"llama3:8b","messages":[{"role":"user","content":"hi"}]}'
# The prompt the coordinator builds from that conversation. The doubled backslash survives
# the Lua string literal below as the JSON escape \n.
base_body='{"model":"llama3:8b","prompt":"user: hi\\n","stream":false}'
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

# conns url script -> "rps p50_ms p99_ms non2xx requests timeouts"
measure() {
  local threads=3
  [ "$1" -ge "$threads" ] || threads=$1
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$1" -d"${DURATION}s" --latency -s "$3" "$2" | awk '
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
    /Socket errors/ {timeouts = $NF}
    /requests in/ {n = $1}
    END {printf "%s %.3f %.3f %d %d %d\n", rps, p50, p99, bad, n, timeouts}'
}
# Like measure, for the coordinator: also its processor time per request -> "... cpu_us"
measure_coordinator() {  # conns
  local before after line
  before="$(cpu_ticks "$coord_pid")"
  line="$(measure "$1" "http://127.0.0.1:$port/v1/chat/completions" "$work/chat.lua")"
  after="$(cpu_ticks "$coord_pid")"
  awk -v l="$line" -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {split(l, f, " "); printf "%s %.1f\n", l, (f[5] > 0 ? t / hz * 1e6 / f[5] : 0)}'
}
warn_if_bad() { [ "$1" = "0" ] || echo "warning: $1 answers were not 2xx" >&2; }

start_coordinator "$work/kw.db"

echo "non-streaming chat, ${DURATION}s per run, latencies in ms $(machine)"
echo "model server on core $model_cpu, wrk on cores $wrk_cpus, coordinator and hops on cores $server_cpus"
read -r brps bp50 bp99 bbad _ _ < <(measure 32 "http://127.0.0.1:$min_port/api/generate" "$work/base.lua")
read -r prps pp50 pp99 pbad _ _ < <(measure 32 "http://127.0.0.1:$proxy_port/api/generate" "$work/base.lua")
printf '%-40s %10s %9s %9s\n' "at 32 connections" "req/s" p50 p99
printf '%-40s %10s %9s %9s\n' "minimal model server /api/generate" "$brps" "$bp50" "$bp99"
printf '%-40s %10s %9s %9s\n' "minimal proxy (one epoll thread)" "$prps" "$pp50" "$pp99"
warn_if_bad "$bbad"; warn_if_bad "$pbad"

if [ "${SKIP_SWEEP:-0}" != "1" ]; then
echo
echo "connection sweep: the coordinator against the threaded hop, both on cores $server_cpus $(machine)"
printf '%6s %12s %9s %12s %9s %7s %9s %9s %12s\n' conns "hop req/s" "hop p99" "coord req/s" "p99" ratio "p99 x" timeouts "cpu us/req"
for conns in $CONNS_LIST; do
  read -r trps _ tp99 tbad _ ttimeouts < <(measure "$conns" "http://127.0.0.1:$tproxy_port/api/generate" "$work/base.lua")
  read -r crps _ cp99 cbad _ ctimeouts cus < <(measure_coordinator "$conns")
  awk -v n="$conns" -v t="$trps" -v tp="$tp99" -v c="$crps" -v cp="$cp99" -v to="$ctimeouts" -v tto="$ttimeouts" -v us="$cus" \
    'BEGIN {printf "%6d %12.0f %9.3f %12.0f %9.3f %7.3f %9.2f %4d/%-4d %12.1f\n", n, t, tp, c, cp, c / t, (tp > 0 ? cp / tp : 0), to, tto, us}'
  warn_if_bad "$cbad"; warn_if_bad "$tbad"
done
echo "(ratio: coordinator/hop requests per second; p99 x: coordinator p99 / hop p99; time-outs: coordinator/hop)"
fi

if command -v sqlite3 >/dev/null; then
  # Outside readers may open the database while the coordinator writes to it.
  if tasks="$(sqlite3 "file:$work/kw.db?mode=ro" 'SELECT count(*) FROM tasks' 2>&1)"; then
    echo "the sqlite3 shell reads the running coordinator's database: $tasks tasks"
  else
    echo "the sqlite3 shell cannot read the running coordinator's database: $tasks"
  fi
fi

if [ "${SKIP_CORES:-0}" != "1" ]; then
  echo
  echo "core sweep at $CORE_CONNS connections $(machine)"
  printf '%-34s %12s %9s %12s\n' "" "req/s" p99 "cpu us/req"
  pin "$coord_pid" "$(cpus_from "$server_first" 2)"
  read -r c2 _ c2p99 _ _ _ c2us < <(measure_coordinator "$CORE_CONNS")
  printf '%-34s %12s %9s %12s\n' "coordinator on cores $(cpus_from "$server_first" 2)" "$c2" "$c2p99" "$c2us"
  pin "$coord_pid" "$(cpus_from "$server_first" 8)"
  read -r c8 _ c8p99 _ _ _ c8us < <(measure_coordinator "$CORE_CONNS")
  printf '%-34s %12s %9s %12s\n' "coordinator on cores $(cpus_from "$server_first" 8)" "$c8" "$c8p99" "$c8us"
  pin "$tproxy_pid" "$(cpus_from "$server_first" 8)"
  read -r t8 _ t8p99 _ _ _ < <(measure "$CORE_CONNS" "http://127.0.0.1:$tproxy_port/api/generate" "$work/base.lua")
  printf '%-34s %12s %9s\n' "threaded hop on cores $(cpus_from "$server_first" 8)" "$t8" "$t8p99"
  pin "$tproxy_pid" "$server_cpus"
  pin "$coord_pid" "$server_cpus"
  awk -v a="$c2" -v b="$c8" -v t="$t8" 'BEGIN {printf "2 -> 8 cores: %.2fx; on 8 cores %.3f of the hop\n", b / a, b / t}'
fi

# Database file reads per request over a short run at 8 connections: pread64 calls of every
# thread (strace slows the run but not the count per request) -> "reads_per_request"
db_reads_per_request() {
  strace -c -f -q -e trace=pread64 -p "$coord_pid" -o "$work/preads.txt" &
  local strace_pid=$! n calls
  sleep 0.5
  n="$(taskset -c "$wrk_cpus" wrk -t1 -c8 -d2s -s "$work/chat.lua" "http://127.0.0.1:$port/v1/chat/completions" | awk '/requests in/ {print $1}')"
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  calls="$(awk '$NF == "pread64" {print $4}' "$work/preads.txt")"
  awk -v c="${calls:-0}" -v n="$n" 'BEGIN {printf "%.2f\n", c / n}'
}
storage_read_bytes() { awk '/^read_bytes/ {print $2}' "/proc/$coord_pid/io"; }

if [ "${SKIP_GROWN:-0}" != "1" ] && command -v sqlite3 >/dev/null && command -v strace >/dev/null; then
  echo
  echo "grown database: $GROWN_RECORDS chat records against a fresh file, at 32 connections $(machine)"
  # The fresh file: the one the sweeps above used, started again.
  rm -f "$work/fresh.db"*
  start_coordinator "$work/fresh.db"
  fresh_reads="$(db_reads_per_request)"
  rb="$(storage_read_bytes)"
  read -r frps _ fp99 _ freqs _ fus < <(measure_coordinator 32)
  fresh_bytes=$(( $(storage_read_bytes) - rb ))
  stop_coordinator
  # The grown file: copies of the probe request's task and event, with their own random ids
  # and creation times spread over the past, written by the sqlite3 shell before the start.
  start_coordinator "$work/grown.db"
  stop_coordinator
  half=$((GROWN_RECORDS / 2))
  started_fill=$(date +%s)
  sqlite3 "$work/grown.db" <<EOF
PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $half)
INSERT INTO tasks (id, client_id, prompt, status, model, chain, worker, response, error, duration_ms, plan_json,
  trace_json, created_at, updated_at)
SELECT lower(hex(randomblob(8))), t.client_id, t.prompt, t.status, t.model, t.chain, t.worker, t.response, t.error,
  t.duration_ms, t.plan_json, t.trace_json, datetime('now', printf('-%d seconds', $half - i)),
  datetime('now', printf('-%d seconds', $half - i))
FROM n, (SELECT * FROM tasks LIMIT 1) t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $half)
INSERT INTO events (kind, node_id, model, prompt, response, duration_ms, created_at)
SELECT e.kind, e.node_id, e.model, e.prompt, e.response, e.duration_ms, datetime('now', printf('-%d seconds', $half - i))
FROM n, (SELECT * FROM events LIMIT 1) e;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
EOF
  # On disk before the measurement, as a file that grew over months would be: the system
  # writing hundreds of megabytes back meanwhile would be measured instead.
  sync "$work/grown.db"
  echo "(filled in $(( $(date +%s) - started_fill )) s; $(du -m "$work/grown.db" | cut -f1) MB)"
  start_coordinator "$work/grown.db"
  grown_reads="$(db_reads_per_request)"
  rb="$(storage_read_bytes)"
  read -r grps _ gp99 _ greqs _ gus < <(measure_coordinator 32)
  grown_bytes=$(( $(storage_read_bytes) - rb ))
  printf '%-22s %10s %9s %12s %16s %18s\n' "" "req/s" p99 "cpu us/req" "db reads/req" "storage B/req"
  awk -v r="$frps" -v p="$fp99" -v u="$fus" -v d="$fresh_reads" -v b="$fresh_bytes" -v n="$freqs" \
    'BEGIN {printf "%-22s %10.0f %9.3f %12.1f %16.2f %18.1f\n", "fresh database", r, p, u, d, b / n}'
  awk -v r="$grps" -v p="$gp99" -v u="$gus" -v d="$grown_reads" -v b="$grown_bytes" -v n="$greqs" \
    'BEGIN {printf "%-22s %10.0f %9.3f %12.1f %16.2f %18.1f\n", "grown database", r, p, u, d, b / n}'
  awk -v f="$frps" -v g="$grps" 'BEGIN {printf "grown/fresh throughput: %.3f\n", g / f}'
  stop_coordinator
  rm -f "$work/grown.db"*
  start_coordinator "$work/kw.db"
fi

if [ "${SKIP_STRACE:-0}" != "1" ] && command -v strace >/dev/null; then
  echo
  # Every thread of the coordinator, over a short run at 8 connections; strace slows the
  # run down but not the count per request.
  strace -c -f -q -p "$coord_pid" -o "$work/strace.txt" &
  strace_pid=$!
  sleep 0.5
  sreqs="$(taskset -c "$wrk_cpus" wrk -t1 -c8 -d2s -s "$work/chat.lua" "http://127.0.0.1:$port/v1/chat/completions" | awk '/requests in/ {print $1}')"
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  calls="$(awk '/^100.00/ {print $4}' "$work/strace.txt")"
  awk -v c="$calls" -v r="$sreqs" 'BEGIN {printf "system calls per request: %.1f (%d calls, %d requests)\n", c / r, c, r}'
  sort -k4 -n -r "$work/strace.txt" | awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" {printf "  %-16s %d\n", $NF, $4}' | head -8
fi

if [ "${SKIP_TTFT:-0}" != "1" ]; then
  echo
  echo "time to first token $(machine)"
  # Streaming needs a model server that streams: the script runs its own coordinator on the
  # test fake, with the cache off as here.
  KW_BUILD_DIR="$root/build" node "$root/bench/chat_ttft.mjs"
fi
