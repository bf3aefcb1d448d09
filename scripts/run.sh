#!/usr/bin/env bash
# Builds kilnworth and runs the coordinator on its embedded defaults (port 8080,
# kilnworth.db in the working folder). Extra arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/bootstrap.sh"
# The same configuration as the test command, so neither rebuilds what the other built.
cmake -S "$root" -B "$root/build" -G Ninja -DKW_BUILD_TESTS=ON >/dev/null
ninja -C "$root/build" kilnworth
exec "$root/build/kilnworth" "$@"
