#!/usr/bin/env bash
# Builds Kovra (Release, with its plug-ins) in build/bench and runs the benchmark against nginx,
# lighttpd and h2o; prints the table. Options go to bench/kovra_bench.py (--help lists them), for example
#   bench/run.sh --runs 5 --duration 10
#   bench/run.sh --access-log off --figures small,newconn
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --bench
# The packages' own services are not wanted: the benchmark starts every server itself.
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
for service in nginx lighttpd h2o php8.2-fpm; do
  $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true
done
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_PLUGINS=ON >/dev/null
# The plug-ins are always configured here: kvFCGI for the PHP figure, Kovra_Status for --status-plugin.
cmake --build "$build" --target Kovra kvfcgi kovra_status_plugin
exec python3 "$root/bench/kovra_bench.py" --dist "$build/dist" "$@"
