#!/usr/bin/env bash
# Workspace search and listing next to ripgrep on one thread, same tree, same run.
# The tree is /usr/include unless KW_BENCH_TREE names another folder; the workspace side
# is the Workspace benchmarks of kw_bench (KW_BENCH_BIN to point at another binary).
# ripgrep gets the options that make it do the same work: no ignore files, hidden files
# included, binary files skipped, files over the workspace's 512 KiB limit skipped, every
# matching line printed (into a pipe: ripgrep stops early when writing to /dev/null).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
TREE="${KW_BENCH_TREE:-/usr/include}"
RUNS="${RUNS:-5}"
BIN="${KW_BENCH_BIN:-$root/build/bench/kw_bench}"
command -v rg >/dev/null || apt-get install -y ripgrep >/dev/null
if [ ! -x "$BIN" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DKW_BUILD_BENCH=ON >/dev/null
  ninja -C "$root/build" kw_bench >/dev/null
fi

# Fill the page cache so both sides read from memory.
find "$TREE" -type f -size -600k -exec cat {} + >/dev/null 2>&1 || true

rg_best() {  # args... -> "seconds lines", best of RUNS
  local best="" lines t
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s.%N)
    lines=$(rg -j1 -uu --no-messages "$@" "$TREE" | wc -l)
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.4f", b - a}')
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; fi
  done
  echo "$best $lines"
}

declare -A rg_args=(
  [BM_WorkspaceSearchLiteral]="--max-filesize 512K -F -s PTHREAD_MUTEX_INITIALIZER"
  [BM_WorkspaceSearchLiteralIgnoreCase]="--max-filesize 512K -F -i pthread_mutex_initializer"
  [BM_WorkspaceSearchRegex]="--max-filesize 512K -s \\bstd::[a-z_]+_ptr<"
  [BM_WorkspaceSearchRegexIgnoreCase]="--max-filesize 512K -i mutex_[a-z]+_lock"
  [BM_WorkspaceSearchRegexNoLiteral]="--max-filesize 512K -s [A-Z]{4}_[0-9]{4}_[A-Z]{4}"
  [BM_WorkspaceListFiles]="--files"
)
order=(BM_WorkspaceSearchLiteral BM_WorkspaceSearchLiteralIgnoreCase BM_WorkspaceSearchRegex BM_WorkspaceSearchRegexIgnoreCase BM_WorkspaceSearchRegexNoLiteral BM_WorkspaceListFiles)

kw_csv="$(KW_BENCH_TREE="$TREE" "$BIN" --benchmark_filter='BM_Workspace' --benchmark_format=csv \
  --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true 2>/dev/null)"

printf '%-34s %10s %8s %10s %8s %7s\n' benchmark "kw ms" found "rg -j1 ms" found ratio
for name in "${order[@]}"; do
  # shellcheck disable=SC2086
  read -r rg_s rg_lines < <(rg_best ${rg_args[$name]})
  kw_ms="$(awk -F, -v n="\"${name}_median\"" '$1 == n {print $3}' <<<"$kw_csv")"
  kw_found="$(awk -F, -v n="\"${name}_median\"" '$1 == n {print $NF}' <<<"$kw_csv")"
  awk -v n="$name" -v k="$kw_ms" -v kf="$kw_found" -v r="$rg_s" -v rl="$rg_lines" \
    'BEGIN {printf "%-34s %10.1f %8s %10.1f %8s %7.2f\n", n, k, kf, r * 1000, rl, k / (r * 1000)}'
done
