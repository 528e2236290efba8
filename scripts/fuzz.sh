#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one over its seed corpus.
#   scripts/fuzz.sh [seconds]          every target for that long (default 4: the short run of the
#                                      test command); new inputs go to build/fuzz/corpus/<name>/
#   scripts/fuzz.sh [seconds] <name>   one target
# A failing input is kept as build/fuzz/findings/<name>/crash-*; the script then exits 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-4}
only=${2:-}
"$root/scripts/install-deps.sh" --fuzz
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVRA_FUZZ=ON -DKOVRA_BUILD_MANAGER=OFF >/dev/null
cmake --build "$build" --target kovra_fuzzers
failed=()
for seeds in "$root"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [[ -n "$only" && "$name" != "$only" ]] && continue
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "== $name (${seconds}s)"
  # Generous memory and time per input: the limits catch runaway inputs, not slow machines.
  if ! "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
       -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" >"$findings/log" 2>&1; then
    failed+=("$name")
    tail -30 "$findings/log"
  fi
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$findings/log" | tr '\n' ' '
  echo
done
if ((${#failed[@]})); then
  echo "fuzz findings in: ${failed[*]} (inputs under $build/findings/)"
  exit 1
fi
