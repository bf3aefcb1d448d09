#!/usr/bin/env bash
# Builds everything and runs every test: unit and whole-binary suites, the end-to-end
# suites with real clients, then the unit suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/bootstrap.sh"

jobs="$(nproc)"
cmake -S "$root" -B "$root/build" -G Ninja -DKW_BUILD_TESTS=ON >/dev/null
ninja -C "$root/build" -j "$jobs"
(cd "$root/build" && ctest --output-on-failure)
node --test "$root"/tests/web/*.test.mjs
KW_BUILD_DIR="$root/build" node --test "$root"/tests/e2e/*.test.mjs

if [ "${KW_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DKW_BUILD_TESTS=ON -DKW_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C "$root/build-sanitize" -j "$jobs" kw_unit_tests
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$root/build-sanitize/tests/kw_unit_tests" --gtest_brief=1
fi
