#!/usr/bin/env bash
# Installs what quarrow needs to build and run (and, with --test, the database
# servers and tools its tests use). Idempotent; run as root on Debian 12.
set -euo pipefail
packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libpq-dev libmariadb-dev libsodium-dev libspdlog-dev libfmt-dev
  curl ca-certificates
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev postgresql-15 mariadb-server openssl)
  # libFuzzer harnesses (scripts/fuzz.sh)
  packages+=(clang-14 libclang-rt-14-dev)
  # Node.js runs the MCP client test; the machine's own Node.js wins over Debian's.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi
# --bench (alone or after --test): the load generator of bench/run.sh.
if [[ " $* " == *" --bench "* ]]; then
  packages+=(wrk)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
