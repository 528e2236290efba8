#!/usr/bin/env bash
# Builds Kovra with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test in parallel,
# then runs every fuzz target over its seed corpus for a few seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --test
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON
cmake --build "$build"
jobs=$(( $(nproc) * 2 ))
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
"$root/scripts/fuzz.sh" 4
