#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kovra need, when any is missing.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libssl-dev libhttp-parser-dev zlib1g-dev libxml2-dev libcurl4-openssl-dev
  python3 curl openssl
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev fonts-noto-cjk
)
# --test: the peers of the tests and the fuzzing compiler; --fuzz: the fuzzing compiler;
# --bench: the servers and load tool of the benchmark, and the profilers that bench/README.md's
# profile was taken with.
case "${1:-}" in
  --test) packages+=(php-cgi php-fpm spawn-fcgi fcgiwrap xvfb xauth clang libclang-rt-14-dev) ;;
  --fuzz) packages+=(clang libclang-rt-14-dev) ;;
  --bench) packages+=(nginx lighttpd lighttpd-mod-deflate lighttpd-mod-openssl h2o wrk php-fpm util-linux
                      linux-perf strace valgrind) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
