#!/usr/bin/env bash
# Throwaway high-availability clusters for the tests labelled ha.
#
#   scripts/ha-servers.sh start [postgres|galera]   start one cluster (both without an argument)
#   scripts/ha-servers.sh env                       the export lines for their URLs and ports
#   scripts/ha-servers.sh stop                      stop everything by PID, remove the folders
#
#   scripts/ha-servers.sh pg-leader                 the index (1-3) of the Patroni leader
#   scripts/ha-servers.sh pg-switchover             hand the leadership to a synchronous standby
#   scripts/ha-servers.sh pg-kill-postmaster N      SIGKILL node N's postmaster (Patroni stays)
#   scripts/ha-servers.sh pg-kill-node N            SIGKILL node N's Patroni and postmaster
#   scripts/ha-servers.sh galera-kill N             SIGKILL Galera node N
#   scripts/ha-servers.sh galera-bootstrap N        make node N a primary component on its own
#   scripts/ha-servers.sh heal                      start every node that is down and wait until
#                                                   each cluster has its three members in shape
#
# PostgreSQL: one etcd node and three PostgreSQL 15 nodes under Patroni with
# synchronous_mode, a short ttl (a lost leader is replaced within ~20 s).
# Galera: three MariaDB nodes with the Galera 4 provider behind HAProxy in TCP
# mode; node 1 takes the writes and nodes 2 and 3 are backups, and a node is
# up for HAProxy only while it is Synced and in the Primary component (an
# external check asks the node itself).
#
# Everything listens on 127.0.0.1 on free ports from QUARROW_HA_PORT (27400)
# up, outside the kernel's range for outgoing connections; state in
# QUARROW_HA_STATE (/tmp/quarrow-ha-servers), data under one /tmp/quarrow-ha.*
# folder. Runs as root (PostgreSQL and Patroni run as the postgres OS user,
# MariaDB as mysql). A start that fails stops what it started, unless
# QUARROW_HA_KEEP_FAILED is set (to read the logs); QUARROW_HA_FORM_TIMEOUT
# (90 s) bounds each wait for a cluster to form.
set -euo pipefail

state_dir=$(realpath -m "${QUARROW_HA_STATE:-/tmp/quarrow-ha-servers}")
pg_bin="${QUARROW_PG_BIN:-/usr/lib/postgresql/15/bin}"
galera_provider="${QUARROW_GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}"
pg_password="quarrow-pg-pw"
ro_password="quarrow-ro-pw"
repl_password="quarrow-repl-pw"
my_password="quarrow-my-pw"
form_timeout=${QUARROW_HA_FORM_TIMEOUT:-90}
read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  { ephemeral_low=32768; ephemeral_high=60999; }

log() { printf 'ha-servers: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
starting=0
on_exit() {
  local rc=$?
  if ((rc != 0 && starting)) && [[ -z "${QUARROW_HA_KEEP_FAILED:-}" ]]; then
    starting=0
    log "start failed; cleaning up"
    do_stop
  fi
  return "$rc"
}
trap on_exit EXIT

port_in_use() { [[ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]]; }
next_port=${QUARROW_HA_PORT:-27400}
# take_port FILE: the next free port outside the ephemeral range, written
# to the state file FILE (and to $port).
take_port() {
  port=$next_port
  for (( ; port < 65536; port++)); do
    ((port >= ephemeral_low && port <= ephemeral_high)) && continue
    if ! port_in_use "$port"; then
      next_port=$((port + 1))
      echo "$port" >"$state_dir/$1"
      return 0
    fi
  done
  die "no free port from $next_port up"
}
# A process killed here whose parent is gone may stay a zombie until the
# machine's init reaps it: that counts as gone.
pid_alive() {
  [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}
read_state() { [[ -f "$state_dir/$1" ]] && cat "$state_dir/$1" || true; }
stop_pid() {
  local pid=$1 signal=$2 i
  pid_alive "$pid" || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    pid_alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
tail_log() { [[ -s "$1" ]] && tail -n 30 "$1" | sed 's/^/  | /' >&2 || true; }
root() { read_state root; }
now() { date +%s.%N; }

# ---------------------------------------------------------------- PostgreSQL

pg_port() { read_state "pg$1.port"; }
rest_port() { read_state "pg$1.rest"; }
pg_sql() { # pg_sql N SQL: as the superuser over node N's socket
  local n=$1
  shift
  runuser -u postgres -- "$pg_bin/psql" -X -q -A -t -h "$(root)/pg$n/run" -p "$(pg_port "$n")" -U postgres \
    -d postgres -v ON_ERROR_STOP=1 -c "$*"
}

# Patroni as the postgres user, exec'd so that its PID is the one recorded.
start_patroni() {
  local n=$1 dir
  dir=$(root)/pg$n
  (cd / && exec setpriv --reuid=postgres --regid=postgres --init-groups env HOME="$dir" \
    patroni "$dir/patroni.yml" </dev/null >>"$dir/patroni.log" 2>&1) &
  echo $! >"$state_dir/patroni$n.pid"
}

write_patroni_config() {
  local n=$1 dir=$2 etcd=$3
  cat >"$dir/patroni.yml" <<EOF
scope: quarrow-ha
name: pg$n
log:
  level: WARNING
restapi:
  listen: 127.0.0.1:$(rest_port "$n")
  connect_address: 127.0.0.1:$(rest_port "$n")
etcd3:
  host: 127.0.0.1:$etcd
bootstrap:
  dcs:
    ttl: 20
    loop_wait: 1
    retry_timeout: 5
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      parameters:
        max_connections: 100
        wal_level: replica
        hot_standby: "on"
        wal_log_hints: "on"
        max_wal_senders: 10
        max_replication_slots: 10
        wal_keep_size: 128MB
  initdb:
  - encoding: UTF8
  - locale: C.UTF-8
  - auth-local: trust
  - auth-host: scram-sha-256
  pg_hba:
  - local all all trust
  - host replication replicator 127.0.0.1/32 scram-sha-256
  - host all all 127.0.0.1/32 scram-sha-256
postgresql:
  listen: 127.0.0.1:$(pg_port "$n")
  connect_address: 127.0.0.1:$(pg_port "$n")
  data_dir: $dir/data
  bin_dir: $pg_bin
  pgpass: $dir/pgpass
  authentication:
    superuser:
      username: postgres
      password: $pg_password
    replication:
      username: replicator
      password: $repl_password
    rewind:
      username: postgres
      password: $pg_password
  parameters:
    unix_socket_directories: '$dir/run'
    fsync: "off"
    full_page_writes: "on"
EOF
}

# The leader's index, or nothing.
pg_leader() {
  local n
  for n in 1 2 3; do
    [[ -n "$(rest_port $n)" ]] || continue
    if [[ "$(curl -s -o /dev/null -w '%{http_code}' -m 2 "http://127.0.0.1:$(rest_port $n)/leader")" == 200 ]]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

# Three members, one leader that takes writes, two streaming standbys, one of
# them synchronous.
pg_healthy() {
  local leader cluster
  leader=$(pg_leader) || return 1
  cluster=$(curl -s -m 2 "http://127.0.0.1:$(rest_port "$leader")/cluster") || return 1
  [[ "$(jq '[.members[] | select(.state == "running" or .state == "streaming")] | length' <<<"$cluster")" == 3 ]] || return 1
  [[ "$(jq '[.members[] | select(.role == "sync_standby")] | length' <<<"$cluster")" == 1 ]] || return 1
  [[ "$(pg_sql "$leader" "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'" 2>/dev/null)" == 2 ]]
}

start_postgres_cluster() {
  command -v patroni >/dev/null || die "no patroni; run scripts/install-deps.sh --ha"
  command -v etcd >/dev/null || die "no etcd; run scripts/install-deps.sh --ha"
  local r t0 n etcd_client etcd_peer i
  r=$(root)
  t0=$(now)
  take_port etcd.port
  etcd_client=$port
  take_port etcd.peer
  etcd_peer=$port
  mkdir -p "$r/etcd"
  log "starting etcd on 127.0.0.1:$etcd_client"
  (cd / && exec etcd --name e1 --data-dir "$r/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$etcd_client" --advertise-client-urls "http://127.0.0.1:$etcd_client" \
    --listen-peer-urls "http://127.0.0.1:$etcd_peer" --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
    --initial-cluster "e1=http://127.0.0.1:$etcd_peer" --heartbeat-interval 50 --election-timeout 500 \
    </dev/null >"$r/etcd/etcd.log" 2>&1) &
  echo $! >"$state_dir/etcd.pid"
  for ((i = 0; i < 100; i++)); do
    curl -s -m 1 "http://127.0.0.1:$etcd_client/health" | grep -q true && break
    sleep 0.1
  done
  curl -s -m 1 "http://127.0.0.1:$etcd_client/health" | grep -q true || { tail_log "$r/etcd/etcd.log"; die "etcd did not start"; }
  for n in 1 2 3; do
    take_port "pg$n.port"
    take_port "pg$n.rest"
    mkdir -p "$r/pg$n/run"
    write_patroni_config "$n" "$r/pg$n" "$etcd_client"
    chown -R postgres:postgres "$r/pg$n"
    chmod 700 "$r/pg$n"
  done
  # The first node bootstraps alone, so that it is the one that runs initdb.
  start_patroni 1
  for ((i = 0; i < form_timeout * 10; i++)); do
    [[ "$(pg_leader || true)" == 1 ]] && break
    pid_alive "$(read_state patroni1.pid)" || break
    sleep 0.1
  done
  [[ "$(pg_leader || true)" == 1 ]] || { tail_log "$r/pg1/patroni.log"; die "patroni did not bootstrap"; }
  start_patroni 2
  start_patroni 3
  wait_pg_healthy || die "the PostgreSQL cluster did not form"
  local ports
  ports="127.0.0.1:$(pg_port 1),127.0.0.1:$(pg_port 2),127.0.0.1:$(pg_port 3)"
  pg_sql 1 "CREATE ROLE quarrow LOGIN SUPERUSER PASSWORD '$pg_password'" >/dev/null
  # The read-only fleet's role: read-only whichever node it lands on.
  pg_sql 1 "CREATE ROLE quarrow_ro LOGIN PASSWORD '$ro_password'" >/dev/null
  pg_sql 1 "ALTER ROLE quarrow_ro SET default_transaction_read_only = on" >/dev/null
  pg_sql 1 "CREATE DATABASE quarrow_test OWNER quarrow" >/dev/null
  pg_sql 1 "GRANT ALL ON DATABASE quarrow_test TO quarrow_ro" >/dev/null
  {
    echo "export QUARROW_HA_PG_URL='postgres://quarrow:$pg_password@$ports/quarrow_test?target_session_attrs=read-write'"
    echo "export QUARROW_HA_PG_RO_URL='postgres://quarrow_ro:$ro_password@$ports/quarrow_test?target_session_attrs=prefer-standby'"
    echo "export QUARROW_HA_PG_PORTS='$(pg_port 1) $(pg_port 2) $(pg_port 3)'"
    echo "export QUARROW_HA_PG_NODE_URL='postgres://quarrow:$pg_password@127.0.0.1:%s/quarrow_test'"
  } >>"$state_dir/env"
  log "PostgreSQL cluster formed in $(awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.1f", a - b}') s"
}

wait_pg_healthy() {
  local i
  for ((i = 0; i < form_timeout * 5; i++)); do
    pg_healthy && return 0
    sleep 0.2
  done
  local n
  for n in 1 2 3; do tail_log "$(root)/pg$n/patroni.log"; done
  return 1
}

pg_switchover() {
  local leader
  leader=$(pg_leader) || die "no leader"
  curl -s -m 30 -X POST "http://127.0.0.1:$(rest_port "$leader")/switchover" \
    -H 'content-type: application/json' -d "{\"leader\": \"pg$leader\"}"
  echo
}

postmaster_pid() { [[ -s "$(root)/pg$1/data/postmaster.pid" ]] && head -n 1 "$(root)/pg$1/data/postmaster.pid"; }

pg_kill_postmaster() { kill -KILL "$(postmaster_pid "$1")"; }

pg_kill_node() {
  local n=$1 pm
  pm=$(postmaster_pid "$n" || true)
  kill -KILL "$(read_state "patroni$n.pid")" 2>/dev/null || true
  [[ -n "$pm" ]] && kill -KILL "$pm" 2>/dev/null || true
}

pg_heal() {
  local n
  for n in 1 2 3; do
    pid_alive "$(read_state "patroni$n.pid")" || { log "starting patroni pg$n again"; start_patroni "$n"; }
  done
  wait_pg_healthy || die "the PostgreSQL cluster did not come back"
}

stop_postgres_cluster() {
  local n pm
  # Throwaway data: Patroni goes first (so that it starts nothing again), then
  # each postmaster with an immediate shutdown, then etcd.
  for n in 1 2 3; do
    pm=$(postmaster_pid "$n" 2>/dev/null || true)
    stop_pid "$(read_state "patroni$n.pid")" KILL
    [[ -n "$pm" ]] && stop_pid "$pm" QUIT
  done
  stop_pid "$(read_state etcd.pid)" TERM
}

# ---------------------------------------------------------------- Galera

galera_port() { read_state "galera$1.port"; }
galera_sql() { # galera_sql N SQL: as root over node N's socket
  local n=$1
  shift
  mariadb --no-defaults -N -B -S "$(root)/galera$n/mysqld.sock" -u root -e "$*"
}

galera_command() { # galera_command N EXTRA...: the node's command line in the array `command`
  local n=$1 dir cluster
  shift
  dir=$(root)/galera$n
  cluster="gcomm://127.0.0.1:$(read_state galera1.gcomm),127.0.0.1:$(read_state galera2.gcomm),127.0.0.1:$(read_state galera3.gcomm)"
  command=(/usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$dir/data" --tmpdir="$dir/tmp"
    --bind-address=127.0.0.1 --port="$(galera_port "$n")" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid"
    --log-error="$dir/server.log" --skip-name-resolve --innodb-use-native-aio=0 --innodb-buffer-pool-size=32M
    --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 --character-set-server=utf8mb4
    --collation-server=utf8mb4_general_ci --binlog-format=ROW --default-storage-engine=InnoDB
    --innodb-autoinc-lock-mode=2 --wsrep-on=ON --wsrep-provider="$galera_provider"
    --wsrep-cluster-name=quarrow-ha --wsrep-cluster-address="$cluster" --wsrep-node-name="galera$n"
    --wsrep-node-address="127.0.0.1:$(read_state "galera$n.gcomm")"
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(read_state "galera$n.gcomm");ist.recv_addr=127.0.0.1:$(read_state "galera$n.ist");evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S;pc.wait_prim_timeout=PT30S;gcache.size=64M"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(read_state "galera$n.sst")"
    --wsrep-slave-threads=2 "$@")
}

start_galera_node() {
  local n=$1 command
  shift
  galera_command "$n" "$@"
  (exec "${command[@]}" </dev/null >>"$(root)/galera$n/stdout.log" 2>&1) &
  echo $! >"$state_dir/galera$n.pid"
}

# A node that was killed has no saved position in grastate.dat: it is read
# back from InnoDB (as the packages' galera_recovery does), so that the node
# catches up from a peer's write-set cache (IST) instead of asking for a copy
# of all the data.
restart_galera_node() {
  local n=$1 command pos
  galera_command "$n" --wsrep-recover --log-error="$(root)/galera$n/recover.log"
  : >"$(root)/galera$n/recover.log"
  "${command[@]}" </dev/null >/dev/null 2>&1 || true
  pos=$(sed -n 's/.*WSREP: Recovered position: *//p' "$(root)/galera$n/recover.log" | tail -n 1)
  if [[ -n "$pos" ]]; then
    start_galera_node "$n" --wsrep-start-position="$pos"
  else
    start_galera_node "$n"
  fi
}

galera_state() { # "4 Primary 3" (local state, cluster status, cluster size)
  local n=$1
  galera_sql "$n" "SHOW STATUS WHERE Variable_name IN ('wsrep_local_state','wsrep_cluster_status','wsrep_cluster_size')" 2>/dev/null |
    awk '{v[$1] = $2} END {print v["wsrep_local_state"], v["wsrep_cluster_status"], v["wsrep_cluster_size"]}'
}

# A joiner that gives up before it reaches the primary view (on a slow or busy
# machine the view can take longer than its time-out) is started again, twice
# at most, as an operator would.
wait_galera() { # wait_galera "NODES" SIZE
  local nodes=$1 size=$2 i n ok
  local -A restarts=()
  for ((i = 0; i < form_timeout * 5; i++)); do
    for n in $nodes; do
      if ((size > 1)) && ! pid_alive "$(read_state "galera$n.pid")" && ((${restarts[$n]:-0} < 2)); then
        restarts[$n]=$((${restarts[$n]:-0} + 1))
        log "galera$n stopped before it joined; starting it again"
        tail_log "$(root)/galera$n/server.log"
        restart_galera_node "$n"
      fi
    done
    ok=1
    for n in $nodes; do
      [[ "$(galera_state "$n")" == "4 Primary $size" ]] || { ok=0; break; }
    done
    ((ok)) && return 0
    sleep 0.2
  done
  for n in $nodes; do log "galera$n: $(galera_state "$n")"; tail_log "$(root)/galera$n/server.log"; done
  return 1
}

write_haproxy_config() {
  local r=$1 check=$1/galera-check.sh
  # HAProxy runs this with the server's address and port as its 3rd and 4th
  # arguments: the node is up only while it is Synced (4) and in the Primary
  # component.
  cat >"$check" <<EOF
#!/bin/sh
out=\$(MYSQL_PWD='$my_password' /usr/bin/mariadb --no-defaults --connect-timeout=1 -N -B -h "\$3" -P "\$4" -u quarrow \\
  -e "SHOW STATUS WHERE Variable_name IN ('wsrep_local_state', 'wsrep_cluster_status')" 2>/dev/null) || exit 1
echo "\$out" | grep -q '^wsrep_local_state[[:space:]]4\$' || exit 1
echo "\$out" | grep -q '^wsrep_cluster_status[[:space:]]Primary\$' || exit 1
exit 0
EOF
  chmod 755 "$check"
  cat >"$r/haproxy.cfg" <<EOF
global
  maxconn 2000
  external-check
  insecure-fork-wanted
defaults
  mode tcp
  timeout connect 2s
  timeout client 120s
  timeout server 120s
  timeout check 2s
  retries 2
  option redispatch 1
frontend galera_in
  bind 127.0.0.1:$(read_state haproxy.port)
  default_backend galera
backend galera
  option external-check
  external-check path "/usr/bin:/bin"
  external-check command $check
  default-server check inter 500ms fall 2 rise 2 on-marked-down shutdown-sessions
  server galera1 127.0.0.1:$(galera_port 1)
  server galera2 127.0.0.1:$(galera_port 2) backup
  server galera3 127.0.0.1:$(galera_port 3) backup
EOF
}

start_haproxy() {
  local r
  r=$(root)
  (cd "$r" && exec /usr/sbin/haproxy -db -f "$r/haproxy.cfg" </dev/null >>"$r/haproxy.log" 2>&1) &
  echo $! >"$state_dir/haproxy.pid"
}

start_galera_cluster() {
  [[ -f "$galera_provider" ]] || die "no $galera_provider; run scripts/install-deps.sh --ha"
  local r t0 n i
  r=$(root)
  t0=$(now)
  for n in 1 2 3; do
    take_port "galera$n.port"
    take_port "galera$n.gcomm"
    take_port "galera$n.ist"
    take_port "galera$n.sst"
    mkdir -p "$r/galera$n/data" "$r/galera$n/tmp"
  done
  take_port "haproxy.port"
  log "mariadb-install-db for galera1"
  # As the mysql OS user: the joiner's rsync daemon of a state transfer must
  # write into its data folder, and as root it would drop to nobody.
  chown -R mysql:mysql "$r/galera1" "$r/galera2" "$r/galera3"
  mariadb-install-db --no-defaults --user=mysql --datadir="$r/galera1/data" --auth-root-authentication-method=socket \
    --skip-test-db >"$r/galera1/install.log" 2>&1 || { tail_log "$r/galera1/install.log"; die "mariadb-install-db failed"; }
  start_galera_node 1 --wsrep-new-cluster
  wait_galera 1 1 || die "galera1 did not bootstrap"
  galera_sql 1 "CREATE DATABASE quarrow_test;
CREATE USER 'quarrow'@'%' IDENTIFIED BY '$my_password';
GRANT ALL PRIVILEGES ON *.* TO 'quarrow'@'%' WITH GRANT OPTION;"
  # The joiners start from a copy of the first node's data, stopped cleanly,
  # so that none needs a state transfer to join.
  stop_pid "$(read_state galera1.pid)" TERM
  for n in 2 3; do
    rm -rf "$r/galera$n/data"
    cp -a "$r/galera1/data" "$r/galera$n/data"
  done
  start_galera_node 1 --wsrep-new-cluster
  wait_galera 1 1 || die "galera1 did not start again"
  # One joiner at a time: two at once make the view changes slower to settle.
  start_galera_node 2
  wait_galera "1 2" 2 || die "galera2 did not join"
  start_galera_node 3
  wait_galera "1 2 3" 3 || die "the Galera cluster did not form"
  write_haproxy_config "$r"
  start_haproxy
  wait_haproxy_on 1 || { tail_log "$r/haproxy.log"; die "HAProxy does not send connections to galera1"; }
  {
    echo "export QUARROW_HA_MYSQL_URL='mysql://quarrow:$my_password@127.0.0.1:$(read_state haproxy.port)/quarrow_test'"
    echo "export QUARROW_HA_GALERA_PORTS='$(galera_port 1) $(galera_port 2) $(galera_port 3)'"
    echo "export QUARROW_HA_GALERA_NODE_URL='mysql://quarrow:$my_password@127.0.0.1:%s/quarrow_test'"
  } >>"$state_dir/env"
  log "Galera cluster formed in $(awk -v a="$(now)" -v b="$t0" 'BEGIN {printf "%.1f", a - b}') s"
}

galera_heal() {
  local n alive=() dead=()
  for n in 1 2 3; do
    if pid_alive "$(read_state "galera$n.pid")"; then alive+=("$n"); else dead+=("$n"); fi
  done
  ((${#alive[@]})) || die "no Galera node left to join"
  # A lone survivor that lost its quorum is made primary first.
  if ((${#alive[@]} == 1)) && [[ "$(galera_state "${alive[0]}")" != *Primary* ]]; then galera_bootstrap "${alive[0]}"; fi
  for n in "${dead[@]}"; do
    log "starting galera$n again"
    restart_galera_node "$n"
  done
  wait_galera "1 2 3" 3 || die "the Galera cluster did not come back"
  wait_haproxy_on 1 || die "HAProxy does not send connections to galera1"
}

# Until HAProxy has seen node 1 up again, connections still go to a backup.
wait_haproxy_on() {
  local i
  for ((i = 0; i < 150; i++)); do
    [[ "$(MYSQL_PWD=$my_password mariadb --no-defaults -N -B -h 127.0.0.1 -P "$(read_state haproxy.port)" -u quarrow \
      -e "SELECT @@wsrep_node_name" 2>/dev/null)" == "galera$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

galera_bootstrap() { galera_sql "$1" "SET GLOBAL wsrep_provider_options='pc.bootstrap=YES'"; }

stop_galera_cluster() {
  local n
  stop_pid "$(read_state haproxy.pid)" TERM
  for n in 1 2 3; do stop_pid "$(read_state "galera$n.pid")" TERM; done
}

# ---------------------------------------------------------------- commands

do_stop() {
  stop_galera_cluster
  stop_postgres_cluster
  local r
  r=$(root)
  if [[ -n "$r" && -d "$r" && "$r" == /tmp/quarrow-ha.* ]]; then rm -rf "$r"; fi
  rm -rf "$state_dir"
}

do_start() {
  local which=${1:-all}
  do_stop
  mkdir -p "$state_dir"
  local r
  r=$(mktemp -d /tmp/quarrow-ha.XXXXXX)
  chmod 755 "$r"
  echo "$r" >"$state_dir/root"
  : >"$state_dir/env"
  starting=1
  case "$which" in
    postgres) start_postgres_cluster ;;
    galera) start_galera_cluster ;;
    all) start_postgres_cluster; start_galera_cluster ;;
    *) die "start [postgres|galera]" ;;
  esac
  starting=0
  cat "$state_dir/env"
}

do_heal() {
  [[ -n "$(read_state etcd.pid)" ]] && pg_heal
  [[ -n "$(read_state galera1.pid)" ]] && galera_heal
  return 0
}

case "${1:-}" in
  start) do_start "${2:-all}" ;;
  stop) do_stop ;;
  env) [[ -f "$state_dir/env" ]] || die "not running; run: $0 start"; cat "$state_dir/env" ;;
  pg-leader) pg_leader ;;
  pg-switchover) pg_switchover ;;
  pg-kill-postmaster) pg_kill_postmaster "${2:?node}" ;;
  pg-kill-node) pg_kill_node "${2:?node}" ;;
  galera-kill) kill -KILL "$(read_state "galera${2:?node}.pid")" ;;
  galera-bootstrap) galera_bootstrap "${2:?node}" ;;
  heal) do_heal ;;
  *) sed -n '2,16p' "$0" >&2; exit 2 ;;
esac
