#!/usr/bin/env bash
# Builds Kovra (release) and runs its worker on the demo site: http://127.0.0.1:8080/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release" --target kovra_dist
cd "$root/build/release/dist"
echo "Kovra serves the demo site at http://127.0.0.1:8080/ (Ctrl+C stops it; log: $PWD/error.log)"
# The core runs in the foreground and supervises the worker; its service state stays in the build tree.
export KOVRA_SERVICE_BACKEND=local KOVRA_SERVICE_STATE_DIR="$PWD/.service-state"
exec ./Kovra /service
