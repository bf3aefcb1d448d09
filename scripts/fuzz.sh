#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang-15, ASan and UBSan in build-fuzz/, and runs
# each for a while, one at a time:
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]   (targets without "fuzz_")
#
# Installs clang-15 and libfuzzer-15-dev when missing (only these; the normal build does
# not need them). New inputs go to build-fuzz/corpus/<target>, the committed seeds in
# fuzz/seeds/<target> are read only; a crash is left in build-fuzz/artifacts/<target>/ and
# ends the script with an error once every target ran. Run on demand: not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
jobs="${KW_FUZZ_JOBS:-1}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in clang-15 libfuzzer-15-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-15 CXX=clang++-15 cmake -S . -B build-fuzz -G Ninja -DKW_FUZZ=ON -DKW_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for d in fuzz/seeds/*/; do targets+=("$(basename "$d")"); done
fi
ninja -C build-fuzz -j"$jobs" "${targets[@]/#/fuzz_}"

# Leaks of one input are findings too, but libFuzzer's own start-up is not.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
summary=()
for t in "${targets[@]}"; do
  corpus="build-fuzz/corpus/$t"
  artifacts="build-fuzz/artifacts/$t/"
  log="build-fuzz/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  echo "fuzz: $t for ${seconds}s"
  rc=0
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "fuzz/seeds/$t" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  line=$(printf '%-16s %6ss  %8s exec/s  %12s runs' "$t" "$seconds" "${rate:-?}" "${runs:-?}")
  if [ "$rc" -ne 0 ]; then
    line+="  FAILED (see $log, inputs in $artifacts)"
    failed+=("$t")
  fi
  summary+=("$line")
  echo "$line"
done

echo
echo "target            time     rate             runs"
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
