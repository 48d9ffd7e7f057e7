#!/usr/bin/env bash
# Installs what quarrow needs to build and run (and, with --test, the database
# servers and tools its tests use; with --release, what scripts/release.sh
# needs). Idempotent; run as root on Debian 12.
# Database servers and proxies installed here are not left running or enabled
# as system services: the tests start throwaway instances of their own.
set -euo pipefail
packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libpq-dev libmariadb-dev libsodium-dev libfmt-dev
  curl ca-certificates jq
)
if [[ " $* " == *" --test "* ]]; then
  packages+=(libgtest-dev postgresql-15 mariadb-server openssl)
  # PgBouncer and HAProxy for the reliability tests (tests/reliability)
  packages+=(pgbouncer haproxy)
  # nginx as the TLS-terminating proxy of the HTTPS client test (tests/clients)
  packages+=(nginx)
  # libFuzzer harnesses (scripts/fuzz.sh)
  packages+=(clang-14 libclang-rt-14-dev)
  # Node.js runs the MCP client test; the machine's own Node.js wins over Debian's.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
  # ss: scripts/test-servers.sh looks for ports in use by any socket.
  packages+=(iproute2)
  # scripts/format.sh (the layout of .clang-format is clang-format 14's)
  packages+=(clang-format-14)
fi
# --release (alone or with --test, whose release test needs it too): what
# scripts/release.sh uses to bundle the libraries (patchelf, dpkg-dev's
# dpkg-shlibdeps for the package) and the release test's minimal Debian roots
# (debootstrap).
if [[ " $* " == *" --release "* || " $* " == *" --test "* ]]; then
  packages+=(patchelf dpkg-dev file binutils debootstrap)
fi
# --ha (alone or with --test): the high-availability clusters of the tests
# labelled ha (scripts/ha-servers.sh): PostgreSQL under Patroni with one etcd
# node, and MariaDB with Galera behind HAProxy.
if [[ " $* " == *" --ha "* ]]; then
  packages+=(postgresql-15 patroni etcd-server etcd-client mariadb-server mariadb-client galera-4 rsync haproxy iproute2)
fi
# --bench (alone or after --test): the load generator of bench/run.sh, and for
# its --postgres / --mysql runs the clients and reference loops: psql and
# pgbench (Debian ships pgbench with the server package, whose service stays
# off), the mysql client, Perl's DBD::MariaDB for bench/mysql-ref.pl.
if [[ " $* " == *" --bench "* ]]; then
  packages+=(wrk postgresql-client-15 postgresql-15 mariadb-client libdbd-mariadb-perl)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The system services these packages would start and enable on install.
service_of() {
  case "$1" in
    postgresql-15) echo postgresql ;;
    mariadb-server) echo mariadb ;;
    haproxy) echo haproxy ;;
    pgbouncer) echo pgbouncer ;;
    nginx) echo nginx ;;
    patroni) echo patroni ;;
    etcd-server) echo etcd ;;
  esac
}

policy=/usr/sbin/policy-rc.d
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # While installing, policy-rc.d answers 101 ("not allowed") to every request
  # to start a service; an administrator's own policy-rc.d is left alone.
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\n# written by quarrow scripts/install-deps.sh for the length of one install\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if ((own_policy)); then
    rm -f "$policy"
    trap - EXIT
  fi
  # Under systemd the packages also enable their services: undo that (and stop
  # anything that started anyway), for the services installed just now only.
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    for p in "${missing[@]}"; do
      unit=$(service_of "$p")
      [[ -n "$unit" ]] || continue
      if systemctl disable --now "$unit.service" >/dev/null 2>&1; then
        echo "install-deps: the system service $unit is disabled and stopped (the tests start their own)"
      fi
    done
  fi
fi
