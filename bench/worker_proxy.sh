#!/usr/bin/env bash
# Streamed generate through the worker's inference proxy next to straight from the fake
# model server: throughput of a ~50 MB streamed answer and the worker's peak resident
# memory while proxying it. Loopback only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KW_BUILD_DIR:-$root/build}"
PIECES="${PIECES:-12800}"   # pieces of 4 KiB: ~50 MB of text, more with the JSON around it
work="$(mktemp -d)"
trap 'kill $fake $coord $worker 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
fp=$(port); cp=$(port); wp=$(port)
"$build/tests/fake_model_server" -port "$fp" -stream-pieces "$PIECES" -piece-bytes 4096 > "$work/fake.out" & fake=$!
printf 'prewarm_model: false\nprovider:\n  ollama_url: http://127.0.0.1:1\n' > "$work/c.yaml"
(cd "$work" && exec "$build/kilnworth" -config c.yaml -port "$cp" 2>/dev/null) & coord=$!
printf 'mode: worker\nprewarm_model: false\ncoordinator: 127.0.0.1:%s\nadvertise: 127.0.0.1:%s\nprovider:\n  ollama_url: http://127.0.0.1:%s\n' "$cp" "$wp" "$fp" > "$work/w.yaml"
sleep 0.5
(cd "$work" && exec "$build/kilnworth" -config w.yaml -port "$wp" 2>/dev/null) & worker=$!
sleep 1
body='{"model":"llama3:8b","prompt":"x","stream":true}'
measure() { curl -s -o /dev/null -w '%{size_download} %{time_total}\n' -X POST -d "$body" "$1/api/generate"; }
read -r dbytes dtime < <(measure "http://127.0.0.1:$fp")
rss_before=$(awk '/VmHWM/ {print $2}' /proc/$worker/status)
read -r pbytes ptime < <(measure "http://127.0.0.1:$wp")
rss_after=$(awk '/VmHWM/ {print $2}' /proc/$worker/status)
awk -v db="$dbytes" -v dt="$dtime" -v pb="$pbytes" -v pt="$ptime" -v r0="$rss_before" -v r1="$rss_after" 'BEGIN {
  printf "direct: %.1f MB in %.2f s (%.0f MB/s)\n", db/1e6, dt, db/1e6/dt
  printf "proxy:  %.1f MB in %.2f s (%.0f MB/s)\n", pb/1e6, pt, pb/1e6/pt
  printf "ratio:  %.2f\n", (pb/pt)/(db/dt)
  printf "worker peak RSS: %d KiB before, %d KiB after\n", r0, r1 }'
