#!/usr/bin/env bash
# Builds and runs every test: the whole-binary suites and the end-to-end suites with real
# clients against the release build, and the unit suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (a second, debug build). The unit suite runs only there: compiling
# it twice would double the longest part of the run and add no check the sanitized run lacks.
# KW_SKIP_SANITIZE=1 runs the unit suite from the release build instead; KW_TSAN=1 also runs
# it under ThreadSanitizer (a third build, build-tsan).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/bootstrap.sh"

jobs="$(nproc)"
cmake -S "$root" -B "$root/build" -G Ninja -DKW_BUILD_TESTS=ON >/dev/null
if [ "${KW_SKIP_SANITIZE:-0}" = "1" ]; then
  ninja -C "$root/build" -j "$jobs"
  "$root/build/tests/kw_unit_tests" --gtest_brief=1
else
  ninja -C "$root/build" -j "$jobs" kilnworth fake_model_server kw_integration_tests
fi
"$root/build/tests/kw_integration_tests" --gtest_brief=1
node --test "$root"/tests/web/*.test.mjs
KW_BUILD_DIR="$root/build" node --test "$root"/tests/e2e/*.test.mjs

if [ "${KW_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DKW_BUILD_TESTS=ON -DKW_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C "$root/build-sanitize" -j "$jobs" kw_unit_tests
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$root/build-sanitize/tests/kw_unit_tests" --gtest_brief=1
fi

if [ "${KW_TSAN:-0}" = "1" ]; then
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DKW_BUILD_TESTS=ON -DKW_TSAN=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C "$root/build-tsan" -j "$jobs" kw_unit_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/tests/kw_unit_tests" --gtest_brief=1
fi
