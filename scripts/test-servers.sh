#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and MariaDB servers for the integration tests.
#
#   scripts/test-servers.sh start   start them (data in temporary folders)
#   scripts/test-servers.sh env     print the export lines for their URLs
#   scripts/test-servers.sh stop    stop them by PID and remove their folders
#   scripts/test-servers.sh stop-one postgres|mariadb    stop one, keeping its port and data
#   scripts/test-servers.sh start-one postgres|mariadb   start it again (a restart)
#
# Four servers: a PostgreSQL and a MariaDB without TLS, reached over TCP or
# their unix sockets (QUARROW_TEST_PG_URL, QUARROW_TEST_MYSQL_URL,
# QUARROW_TEST_PG_SOCKET_DIR, QUARROW_TEST_MYSQL_SOCKET), and a PostgreSQL and a
# MariaDB that accept TLS connections only (QUARROW_TEST_PG_TLS_URL,
# QUARROW_TEST_MYSQL_TLS_URL). A CA made with openssl at start signs the TLS
# servers' certificate, which names localhost and 127.0.0.1 only (the TLS
# servers also listen on 127.0.0.2, an address their certificate does not
# name), and a client certificate; QUARROW_TEST_TLS_DIR holds ca.pem,
# client.pem, client.key, and other-ca.pem, a CA that signed nothing. The TLS
# MariaDB has a user `quarrow_x509` (no password) created REQUIRE X509, and
# QUARROW_TEST_MYSQL_CA names the CA too. QUARROW_TEST_TLS_SERVERS=0 starts the
# two plain servers only.
#
# All listen on loopback only, on free ports from 25432 and 23306 up (never
# inside the kernel's range for outgoing connections, where a port that is free
# now may be taken a moment later), with their sockets in their own folders, so
# instances of the system are never touched. A server that cannot bind its port
# is started again on another one. QUARROW_TEST_PG_PORT / QUARROW_TEST_MYSQL_PORT
# move the first ports tried. Runs as root (PostgreSQL runs as the
# `postgres` OS user).
set -euo pipefail

state_dir="${QUARROW_TEST_STATE:-/tmp/quarrow-test-servers}"
state_dir=$(realpath -m "$state_dir")
pg_bin="${QUARROW_PG_BIN:-/usr/lib/postgresql/15/bin}"
pg_password="quarrow-pg-pw"
my_password="quarrow-my-pw"
start_timeout=60
with_tls=1
[[ "${QUARROW_TEST_TLS_SERVERS:-1}" == 0 ]] && with_tls=0
tls_dir=""
bind_attempts=4
# The kernel picks the local ports of outgoing connections from this range.
read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  { ephemeral_low=32768; ephemeral_high=60999; }

starting=0
log() { printf 'test-servers: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
# A start that fails half-way leaves nothing running behind.
on_exit() {
  local rc=$?
  if ((rc != 0 && starting)); then
    starting=0
    log "start failed; cleaning up"
    do_stop
  fi
  return "$rc"
}
trap on_exit EXIT

# In use by any TCP socket, listening or not (a connection's local port too);
# without ss, only a listener is seen.
port_in_use() {
  if command -v ss >/dev/null; then
    [[ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]]
  else
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

# The first port from `start` up that is outside the ephemeral range and not in use.
free_port() {
  local port=$1
  for ((; port < 65536; port++)); do
    ((port >= ephemeral_low && port <= ephemeral_high)) && continue
    port_in_use "$port" || { echo "$port"; return 0; }
  done
  die "no free port from $1 up outside the ephemeral range $ephemeral_low-$ephemeral_high"
}

# The server's log says it could not bind its port (taken since the check).
bind_failed() {
  grep -Eq 'Address already in use|could not bind|could not create any TCP/IP sockets|Bind on TCP/IP port|error: 98' \
    "$1" 2>/dev/null
}

# Gives up with the end of a log as the reason.
give_up() {
  local what=$1 logfile=$2
  if [[ -s "$logfile" ]]; then
    log "last lines of $logfile:"
    tail -n 25 "$logfile" | sed 's/^/  | /' >&2
  fi
  die "$what"
}

pid_alive() { [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; }

# Sends `signal` to `pid`, then waits for it to be gone (SIGKILL after 30 s).
stop_pid() {
  local pid=$1 signal=$2 i
  pid_alive "$pid" || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    pid_alive "$pid" || return 0
    sleep 0.1
  done
  log "process $pid did not stop; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    pid_alive "$pid" || return 0
    sleep 0.1
  done
}

read_state() { [[ -f "$state_dir/$1" ]] && cat "$state_dir/$1" || true; }

print_env() {
  [[ -f "$state_dir/env" ]] || die "servers are not running (no $state_dir/env); run: $0 start"
  cat "$state_dir/env"
}

# The test CA, the servers' certificate (localhost, 127.0.0.1), a client
# certificate (CN quarrow_x509) and a second CA that signed nothing.
make_tls() {
  local dir=$1
  command -v openssl >/dev/null || die "no openssl; install openssl"
  mkdir -p "$dir"
  (
    cd "$dir"
    set -e
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 7 -subj "/CN=quarrow test CA"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 7 \
      -subj "/CN=quarrow other CA"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 7 \
      -extfile server.cnf
    openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "/CN=quarrow_x509"
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 7
    chmod 644 ./*.pem
    chmod 600 ./*.key
  ) >"$dir/openssl.log" 2>&1 || give_up "could not make test certificates" "$dir/openssl.log"
}

# start_postgres DIR plain|tls
start_postgres() {
  local dir=$1 kind=$2 port
  id postgres >/dev/null 2>&1 || die "no postgres OS user; install postgresql-15"
  [[ -x "$pg_bin/initdb" ]] || die "no $pg_bin/initdb; install postgresql-15"
  # The postgres user may not be allowed into the caller's working directory.
  cd /
  mkdir -p "$dir/data" "$dir/run"
  printf '%s\n' "$pg_password" >"$dir/pwfile"
  chown -R postgres:postgres "$dir"
  chmod 700 "$dir"
  log "initdb into $dir/data"
  runuser -u postgres -- "$pg_bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    give_up "initdb failed" "$dir/initdb.log"
  local listen='127.0.0.1' pidfile=pg.pid var=QUARROW_TEST_PG_URL
  if [[ $kind == tls ]]; then
    listen='127.0.0.1,127.0.0.2' pidfile=pg-tls.pid var=QUARROW_TEST_PG_TLS_URL
    install -o postgres -g postgres -m 600 "$tls_dir/server.key" "$dir/data/server.key"
    install -o postgres -g postgres -m 644 "$tls_dir/server.pem" "$dir/data/server.pem"
    install -o postgres -g postgres -m 644 "$tls_dir/ca.pem" "$dir/data/ca.pem"
    cat >>"$dir/data/postgresql.conf" <<EOF
ssl = on
ssl_cert_file = 'server.pem'
ssl_key_file = 'server.key'
ssl_ca_file = 'ca.pem'
EOF
    # TCP only with TLS; the socket stays for this script's own set-up.
    cat >"$dir/data/pg_hba.conf" <<EOF
local all all trust
hostssl all all 127.0.0.0/8 scram-sha-256
hostnossl all all 0.0.0.0/0 reject
EOF
  fi
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '$listen'
unix_socket_directories = '$dir/run'
max_connections = 60
fsync = off
synchronous_commit = off
full_page_writes = off
include = 'port.conf'
EOF
  local attempt next=${QUARROW_TEST_PG_PORT:-25432}
  for ((attempt = 1; ; attempt++)); do
    port=$(free_port "$next")
    echo "port = $port" >"$dir/data/port.conf"
    : >"$dir/server.log"
    chown postgres:postgres "$dir/data/port.conf" "$dir/server.log"
    log "starting postgres ($kind) on 127.0.0.1:$port"
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -s -w -t "$start_timeout" start &&
      break
    if bind_failed "$dir/server.log" && ((attempt < bind_attempts)); then
      log "port $port was taken before postgres could bind it; trying another"
      next=$((port + 1))
      continue
    fi
    # A server that came up too slowly is still stopped on the way out.
    [[ -s "$dir/data/postmaster.pid" ]] && head -n 1 "$dir/data/postmaster.pid" >"$state_dir/$pidfile"
    give_up "postgres did not start (attempt $attempt of $bind_attempts, port $port)" "$dir/server.log"
  done
  head -n 1 "$dir/data/postmaster.pid" >"$state_dir/$pidfile"
  local i
  for ((i = 0; i < start_timeout * 10; i++)); do
    "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    sleep 0.1
  done
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" ||
    give_up "postgres does not accept connections" "$dir/server.log"
  runuser -u postgres -- "$pg_bin/psql" -q -h "$dir/run" -p "$port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -c "CREATE DATABASE quarrow_test" >/dev/null
  echo "export $var=postgres://postgres:$pg_password@127.0.0.1:$port/quarrow_test" >>"$state_dir/env"
  if [[ $kind == plain ]]; then echo "export QUARROW_TEST_PG_SOCKET_DIR=$dir/run" >>"$state_dir/env"; fi
}

# start_mariadb DIR plain|tls
start_mariadb() {
  local dir=$1 kind=$2 port
  command -v mariadbd >/dev/null || [[ -x /usr/sbin/mariadbd ]] || die "no mariadbd; install mariadb-server"
  local mariadbd=/usr/sbin/mariadbd
  command -v mariadbd >/dev/null && mariadbd=$(command -v mariadbd)
  mkdir -p "$dir/data" "$dir/tmp"
  log "mariadb-install-db into $dir/data"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$dir/install.log" 2>&1 || give_up "mariadb-install-db failed" "$dir/install.log"
  local tls=() bind=127.0.0.1 pidfile=my.pid commandfile=my.command var=QUARROW_TEST_MYSQL_URL
  if [[ $kind == tls ]]; then
    tls=(--ssl-ca="$tls_dir/ca.pem" --ssl-cert="$tls_dir/server.pem" --ssl-key="$tls_dir/server.key"
      --require-secure-transport=ON)
    bind=127.0.0.1,127.0.0.2 pidfile=my-tls.pid commandfile=my-tls.command var=QUARROW_TEST_MYSQL_TLS_URL
  fi
  local attempt next=${QUARROW_TEST_MYSQL_PORT:-23306} i up
  for ((attempt = 1; ; attempt++)); do
    port=$(free_port "$next")
    : >"$dir/server.log"
    log "starting mariadb ($kind) on 127.0.0.1:$port"
    local command=("$mariadbd" --no-defaults "${tls[@]}" --user=root --datadir="$dir/data" --tmpdir="$dir/tmp"
      --bind-address="$bind" --port="$port" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid"
      --log-error="$dir/server.log" --skip-name-resolve --innodb-use-native-aio=0
      --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 --character-set-server=utf8mb4
      --collation-server=utf8mb4_general_ci)
    # start-one runs the same command again
    printf '%q ' "${command[@]}" >"$state_dir/$commandfile"
    "${command[@]}" </dev/null >/dev/null 2>&1 &
    echo $! >"$state_dir/$pidfile"
    up=0
    for ((i = 0; i < start_timeout * 10; i++)); do
      if mariadb-admin --no-defaults -S "$dir/mysqld.sock" -u root ping >/dev/null 2>&1; then up=1; break; fi
      pid_alive "$(read_state $pidfile)" || break
      sleep 0.1
    done
    ((up)) && break
    if pid_alive "$(read_state $pidfile)"; then
      give_up "mariadb does not accept connections" "$dir/server.log"
    fi
    if bind_failed "$dir/server.log" && ((attempt < bind_attempts)); then
      log "port $port was taken before mariadb could bind it; trying another"
      next=$((port + 1))
      continue
    fi
    give_up "mariadbd exited (attempt $attempt of $bind_attempts, port $port)" "$dir/server.log"
  done
  [[ -s "$dir/mysqld.pid" ]] && cp "$dir/mysqld.pid" "$state_dir/$pidfile"
  local x509=""
  if [[ $kind == tls ]]; then
    x509="CREATE USER 'quarrow_x509'@'%' REQUIRE X509;
GRANT ALL PRIVILEGES ON quarrow_test.* TO 'quarrow_x509'@'%';"
  fi
  mariadb --no-defaults -S "$dir/mysqld.sock" -u root <<EOF
CREATE DATABASE quarrow_test;
CREATE USER 'quarrow'@'%' IDENTIFIED BY '$my_password';
GRANT ALL PRIVILEGES ON *.* TO 'quarrow'@'%' WITH GRANT OPTION;
$x509
FLUSH PRIVILEGES;
EOF
  echo "export $var=mysql://quarrow:$my_password@127.0.0.1:$port/quarrow_test" >>"$state_dir/env"
  if [[ $kind == plain ]]; then
    echo "export QUARROW_TEST_MYSQL_SOCKET=$dir/mysqld.sock" >>"$state_dir/env"
  else
    echo "export QUARROW_TEST_MYSQL_CA=$tls_dir/ca.pem" >>"$state_dir/env"
  fi
}

# stop-one / start-one: one server goes away and comes back on the same port
# with the same data, as in a restart (tests of database outages).
do_stop_one() {
  case "$1" in
    postgres) stop_pid "$(read_state pg.pid)" INT ;;
    mariadb) stop_pid "$(read_state my.pid)" TERM ;;
    *) die "stop-one postgres|mariadb" ;;
  esac
}

do_start_one() {
  local root i
  root=$(read_state root)
  [[ -n "$root" && -d "$root" ]] || die "servers are not running; run: $0 start"
  case "$1" in
    postgres)
      pid_alive "$(read_state pg.pid)" && return 0
      cd /
      runuser -u postgres -- "$pg_bin/pg_ctl" -D "$root/pg/data" -l "$root/pg/server.log" -s -w \
        -t "$start_timeout" start || give_up "postgres did not start again" "$root/pg/server.log"
      head -n 1 "$root/pg/data/postmaster.pid" >"$state_dir/pg.pid"
      ;;
    mariadb)
      pid_alive "$(read_state my.pid)" && return 0
      eval "$(read_state my.command)" </dev/null >/dev/null 2>&1 &
      echo $! >"$state_dir/my.pid"
      for ((i = 0; i < start_timeout * 10; i++)); do
        if mariadb-admin --no-defaults -S "$root/my/mysqld.sock" -u root ping >/dev/null 2>&1; then
          [[ -s "$root/my/mysqld.pid" ]] && cp "$root/my/mysqld.pid" "$state_dir/my.pid"
          return 0
        fi
        pid_alive "$(read_state my.pid)" || break
        sleep 0.1
      done
      give_up "mariadb did not start again" "$root/my/server.log"
      ;;
    *) die "start-one postgres|mariadb" ;;
  esac
}

do_stop() {
  local pid file
  for file in my.pid my-tls.pid; do
    pid=$(read_state $file)
    if pid_alive "$pid"; then
      log "stopping mariadb (pid $pid)"
      stop_pid "$pid" TERM
    fi
  done
  for file in pg.pid pg-tls.pid; do
    pid=$(read_state $file)
    if pid_alive "$pid"; then
      log "stopping postgres (pid $pid)"
      # SIGINT is postgres' fast shutdown: sessions are ended at once.
      stop_pid "$pid" INT
    fi
  done
  local root
  root=$(read_state root)
  if [[ -n "$root" && -d "$root" && "$root" == /tmp/quarrow-db.* ]]; then rm -rf "$root"; fi
  rm -rf "$state_dir"
}

do_start() {
  if [[ -f "$state_dir/env" ]] && pid_alive "$(read_state pg.pid)" && pid_alive "$(read_state my.pid)" &&
    { ! ((with_tls)) || { pid_alive "$(read_state pg-tls.pid)" && pid_alive "$(read_state my-tls.pid)"; }; }; then
    log "already running"
    cat "$state_dir/env"
    return 0
  fi
  do_stop
  mkdir -p "$state_dir"
  local root
  root=$(mktemp -d /tmp/quarrow-db.XXXXXX)
  chmod 755 "$root"
  echo "$root" >"$state_dir/root"
  : >"$state_dir/env"
  starting=1
  start_postgres "$root/pg" plain
  start_mariadb "$root/my" plain
  if ((with_tls)); then
    tls_dir="$root/tls"
    make_tls "$tls_dir"
    echo "export QUARROW_TEST_TLS_DIR=$tls_dir" >>"$state_dir/env"
    start_postgres "$root/pg-tls" tls
    start_mariadb "$root/my-tls" tls
  fi
  starting=0
  cat "$state_dir/env"
}

case "${1:-}" in
  start) do_start ;;
  stop) do_stop ;;
  env) print_env ;;
  stop-one) do_stop_one "${2:-}" ;;
  start-one) do_start_one "${2:-}" ;;
  *) echo "usage: $0 start|stop|env|stop-one postgres|mariadb|start-one postgres|mariadb" >&2; exit 2 ;;
esac
