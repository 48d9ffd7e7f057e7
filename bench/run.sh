#!/usr/bin/env bash
# quarrow benchmark: builds a Release binary (when needed), seeds a table of
# 10,000 rows, starts quarrow on a free loopback port and drives it with wrk
# (bench/bench.lua) at 1 and 32 connections. Prints throughput (also as a ratio
# of the GET /health floor of the same run), p50/p99 latency, quarrow's own CPU
# time per request (user + system over each measured run, also as a ratio of
# /health's), the server's idle and peak memory and its start-up time, beside
# the targets.
#
#   bench/run.sh [--postgres URL] [--mysql URL] [--duration SECONDS] [--no-sqlite]
#
# SQLite always runs unless --no-sqlite is given: a fresh WAL database on a
# tmpfs (/dev/shm when it is one), then db_insert alone against a database file
# on the build directory's file system (or /var/tmp), where every commit pays
# for its fsync. --postgres and --mysql add runs against those servers, where
# the tables bench_items and bench_log are dropped and re-created in the URL's
# database (PostgreSQL schema public), each followed by a reference loop that
# selects one row by primary key with a prepared statement from 32 clients
# without quarrow in between (pgbench; bench/mysql-ref.pl). Needs wrk, curl
# and sqlite3, plus psql and pgbench / mysql and Perl's DBD::MariaDB for the
# server runs (scripts/install-deps.sh --bench).
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_DURATION (default 5),
# BENCH_BINARY (a quarrow binary to measure instead of building one).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${BENCH_DURATION:-5}"
rows=10000
backends=(sqlite)
pg_url="" my_url=""

while (($#)); do
  case "$1" in
    --postgres) pg_url="${2:?--postgres needs a URL}"; backends+=(postgres); shift 2 ;;
    --mysql) my_url="${2:?--mysql needs a URL}"; backends+=(mysql); shift 2 ;;
    --duration) duration="${2:?--duration needs seconds}"; shift 2 ;;
    --no-sqlite) backends=("${backends[@]/sqlite}"); shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
for tool in wrk curl sqlite3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool not found (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
need() { echo "bench/run.sh: $1 not found (scripts/install-deps.sh --bench)" >&2; exit 1; }
if [[ -n $pg_url ]]; then
  command -v psql >/dev/null || need psql
  command -v pgbench >/dev/null || need pgbench
fi
if [[ -n $my_url ]]; then
  command -v mysql >/dev/null || need "the mysql client"
  perl -MDBD::MariaDB -e 1 2>/dev/null || need "Perl's DBD::MariaDB (libdbd-mariadb-perl)"
fi

if [[ -n ${BENCH_BINARY:-} ]]; then
  binary=$BENCH_BINARY
  mkdir -p "$build"
else
  echo "== building Release in ${build#"$root"/} (the first build takes a few minutes)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARROW_TESTS=OFF >/dev/null
  ninja -C "$build" quarrow
  binary="$build/quarrow"
fi

work="$(mktemp -d /tmp/quarrow-bench.XXXXXX)"
server_pid="" stamp_pid="" ram_dir="" disk_db=""
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then kill -INT "$server_pid"; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $stamp_pid ]]; then wait "$stamp_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [[ -n $ram_dir ]]; then rm -rf "$ram_dir"; fi
  if [[ $disk_db == /var/tmp/* ]]; then rm -f "$disk_db" "$disk_db-wal" "$disk_db-shm"; fi
}
trap cleanup EXIT

user=bench password="bench-$RANDOM-$RANDOM"
auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"

# ---------------------------------------------------------------------------
# Seeding: the same two tables on every backend.

fs_type() { stat -f -c %T "$1" 2>/dev/null || echo unknown; }

# A directory on a tmpfs for the SQLite database, so that the figures measure
# quarrow rather than the disk; empty when no writable tmpfs is found.
find_tmpfs() {
  local d
  for d in /dev/shm /run/shm "/run/user/$(id -u)" /tmp; do
    if [[ -d $d && -w $d && $(fs_type "$d") == tmpfs ]]; then echo "$d"; return; fi
  done
}

# A database file on a real file system, for the on-disk insert run: in the
# build directory, or in /var/tmp when the build directory itself is a tmpfs.
disk_db_path() {
  mkdir -p "$build/bench-data"
  if [[ $(fs_type "$build/bench-data") != tmpfs ]]; then
    echo "$build/bench-data/bench.db"
  else
    echo "/var/tmp/quarrow-bench-$$.db"
  fi
}

seed_sqlite_file() { # path -> sets url, schema
  local db=$1
  rm -f "$db" "$db-wal" "$db-shm"
  sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE bench_items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL,
  stock INTEGER NOT NULL DEFAULT 0, active BOOLEAN NOT NULL DEFAULT 1, meta JSON);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO bench_items SELECT i, 'item-' || i, i * 0.25, i % 100, i % 2, json_object('n', i) FROM n;
CREATE TABLE bench_log (id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, note TEXT);
CREATE INDEX bench_log_item ON bench_log (item_id);
SQL
  url="sqlite://$db" schema=main
}

seed_sqlite() { # -> sets url, schema, where
  local dir
  dir=$(find_tmpfs)
  if [[ -n $dir ]]; then
    ram_dir=$(mktemp -d "$dir/quarrow-bench.XXXXXX")
    seed_sqlite_file "$ram_dir/bench.db"
    where="database on tmpfs: $ram_dir/bench.db"
  else
    disk_db=$(disk_db_path)
    seed_sqlite_file "$disk_db"
    where="no tmpfs found, database on $(fs_type "$(dirname "$disk_db")"): $disk_db"
  fi
}

seed_postgres() {
  psql "$pg_url" -q -v ON_ERROR_STOP=1 >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_log, bench_items;
CREATE TABLE bench_items (id serial PRIMARY KEY, name text NOT NULL, price double precision,
  stock integer NOT NULL DEFAULT 0, active boolean NOT NULL DEFAULT true, meta jsonb);
INSERT INTO bench_items SELECT g, 'item-' || g, g * 0.25, g % 100, g % 2 = 1, jsonb_build_object('n', g)
  FROM generate_series(1, $rows) g;
SELECT setval(pg_get_serial_sequence('bench_items', 'id'), $rows);
CREATE TABLE bench_log (id serial PRIMARY KEY, item_id integer NOT NULL, note text);
CREATE INDEX bench_log_item ON bench_log (item_id);
ANALYZE bench_items;
SQL
  url="$pg_url" schema=public where="URL's database"
}

# mysql://user:password@host:port/database?options (no percent-escapes here)
my_re='^mysql://(([^:@/]*)(:([^@/]*))?@)?([^:/?]+)(:([0-9]+))?/([^?]+)'
if [[ -n $my_url ]]; then
  [[ $my_url =~ $my_re ]] || { echo "bench/run.sh: cannot read the MySQL URL" >&2; exit 2; }
  my_user="${BASH_REMATCH[2]}" my_pass="${BASH_REMATCH[4]}" my_host="${BASH_REMATCH[5]}"
  my_port="${BASH_REMATCH[7]:-3306}" my_db="${BASH_REMATCH[8]}"
fi

seed_mysql() {
  local u=$my_user p=$my_pass h=$my_host port=$my_port db=$my_db
  local digits="SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9"
  MYSQL_PWD="$p" mysql --protocol=TCP -h "$h" -P "$port" ${u:+-u "$u"} "$db" <<SQL
DROP TABLE IF EXISTS bench_log, bench_items;
CREATE TABLE bench_items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64) NOT NULL, price DOUBLE,
  stock INT NOT NULL DEFAULT 0, active BOOLEAN NOT NULL DEFAULT 1, meta JSON);
INSERT INTO bench_items (id, name, price, stock, active, meta)
  SELECT n, CONCAT('item-', n), n * 0.25, n % 100, n % 2, JSON_OBJECT('n', n) FROM
  (SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 1 AS n
     FROM ($digits) a CROSS JOIN ($digits) b CROSS JOIN ($digits) c CROSS JOIN ($digits) e) t
  WHERE n <= $rows;
CREATE TABLE bench_log (id INT AUTO_INCREMENT PRIMARY KEY, item_id INT NOT NULL, note TEXT, KEY (item_id));
SQL
  url="$my_url" schema="$db" where="URL's database"
}

# ---------------------------------------------------------------------------
# The server.

source "$root/bench/free-port.sh"
source "$root/bench/cpu-time.sh"

health_once() { # GET /health through bash's own socket (no fork, fine timing)
  local line
  { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  IFS= read -r -t 2 line <&3 || { exec 3<&-; return 1; }
  exec 3<&-
  [[ $line == "HTTP/1.1 200"* ]]
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

kib() { awk -v k="$1" '/^'"$1"':/ { print $2 }' "/proc/$server_pid/status"; }

start_server() { # -> server_pid, port, startup_listen_ms, startup_health_ms, idle_rss_kib
  port=$(free_port)
  rm -f "$work/out.fifo"; mkfifo "$work/out.fifo"
  (while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done) <"$work/out.fifo" >"$work/stdout.log" &
  stamp_pid=$!
  local t0=$EPOCHREALTIME
  (cd "$work" && exec env -i PATH="$PATH" DATABASE_URL="$url" HOST=127.0.0.1 PORT="$port" LOG_LEVEL=info NO_COLOR=1 \
    BASIC_AUTH_USERNAME="$user" BASIC_AUTH_PASSWORD="$password" "$binary") >"$work/out.fifo" 2>"$work/stderr.log" &
  server_pid=$!
  local deadline=$((SECONDS + 20))
  until health_once; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "quarrow exited during start-up:" >&2; cat "$work/stderr.log" >&2; exit 1
    fi
    ((SECONDS < deadline)) || { echo "quarrow did not answer /health within 20 s" >&2; exit 1; }
  done
  local t_health=$EPOCHREALTIME
  # The CPU figures are read from this pid: it must be quarrow itself.
  if [[ $(readlink -f "/proc/$server_pid/exe") != "$(readlink -f "$binary")" ]]; then
    echo "bench/run.sh: pid $server_pid is not $binary" >&2; exit 1
  fi
  local t_listen
  t_listen=$(awk '/quarrow listening/ { print $1; exit }' "$work/stdout.log")
  startup_health_ms=$(awk -v a="$t0" -v b="$t_health" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
  if [[ -n $t_listen ]]; then
    startup_listen_ms=$(awk -v a="$t0" -v b="$t_listen" 'BEGIN { printf "%.1f", (b - a) * 1000 }')
  else
    startup_listen_ms="n/a"
  fi
  sleep 0.3
  idle_rss_kib=$(kib VmRSS)
}

stop_server() {
  kill -INT "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  wait "$stamp_pid" 2>/dev/null || true
  stamp_pid=""
  ((status == 0)) || echo "warning: quarrow exited with status $status after SIGINT" >&2
}

run_wrk() { # scenario conns -> RESULT line fields in r_*, quarrow's CPU us per request in r_cpu
  local scenario=$1 conns=$2 threads=1 ticks_before ticks_after
  ((conns > 1)) && threads=2
  ticks_before=$(cpu_ticks "$server_pid") || ticks_before=""
  BENCH_SCENARIO=$scenario BENCH_SCHEMA=$schema BENCH_AUTH=$auth BENCH_ROWS=$rows \
    wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s -s "$root/bench/bench.lua" \
    "http://127.0.0.1:$port" >"$work/wrk.out" 2>&1 || true
  ticks_after=$(cpu_ticks "$server_pid") || ticks_after=""
  local line
  line=$(grep '^RESULT ' "$work/wrk.out" || true)
  if [[ -z $line ]]; then
    echo "wrk gave no result for $scenario @$conns:" >&2; cat "$work/wrk.out" >&2
    r_rps=0 r_p50=0 r_p99=0 r_err=1 r_n=0 r_cpu=n/a; return
  fi
  read -r _ r_rps r_p50 r_p99 r_err r_n <<<"$line"
  r_cpu=n/a
  if [[ -n $ticks_before && -n $ticks_after ]]; then
    r_cpu=$(cpu_us_per_request $((ticks_after - ticks_before)) "$r_n")
  fi
  if grep -q '^FIRST_BAD ' "$work/wrk.out"; then
    echo "  $scenario @$conns: $(sed -n 's/^FIRST_BAD //p' "$work/wrk.out" | cut -c1-200)" >>"$work/bad.txt"
  fi
}

# ---------------------------------------------------------------------------

scenarios=(health ping tools_list select_pk select_page insert transaction)
declare -A label=(
  [health]="GET /health" [ping]="ping" [tools_list]="tools/list"
  [select_pk]="db_select by pk" [select_page]="db_select 100 rows" [insert]="db_insert 1 row"
  [transaction]="db_transaction 3 ops")
# Targets for SQLite (on tmpfs) at 32 connections: throughput as a share of the
# /health floor of the same run, and p99 latency in microseconds.
declare -A ratio_target=([select_pk]=0.55 [select_page]=0.25 [insert]=0.35)
declare -A p99_target=([select_pk]=3000 [insert]=5000)
# Target for PostgreSQL and MySQL: db_select by pk at 32 connections as a share
# of the reference loop (the same select, prepared, 32 clients, no quarrow).
ref_target=0.5

report="$work/report.txt"
: >"$report"
say() { printf '%s\n' "$*" | tee -a "$report"; }
verdict() { # value op limit -> "ok" / "MISS"
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = (op == ">=") ? (v >= l) : (v < l); print ok ? "ok" : "MISS" }'
}
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
cpu_ratio_of() { # cpu_us health_cpu_us -> ratio, n/a when either is missing
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else print "n/a" }'
}
row_format='%-22s %5s %10s %8s %9s %9s %7s %10s %11s  %s'
table_head() {
  say "$(printf "$row_format" scenario conns 'req/s' "$1" 'p50 ms' 'p99 ms' errors 'cpu us/req' 'cpu x floor' "$2")"
}
table_row() { # label conns rps ratio p50_us p99_us errors cpu_us cpu_ratio note
  say "$(printf "$row_format" "$1" "$2" "$(printf '%.0f' "$3")" "$4" "$(ms "$5")" "$(ms "$6")" "$7" "$8" "$9" "${10}")"
}

# Reference loops: ref_qps, ref_how, ref_errors.
reference_postgres() {
  printf '\\set id random(1, %d)\nSELECT * FROM bench_items WHERE id = :id;\n' "$rows" >"$work/pk.sql"
  pgbench -n -M prepared -c 32 -j 2 -T "$duration" -f "$work/pk.sql" "$pg_url" >"$work/ref.out" 2>&1 || true
  ref_qps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' "$work/ref.out" | head -1)
  ref_errors=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$work/ref.out")
  ref_how="pgbench -n -M prepared -c 32 -j 2 -T $duration, script: SELECT * FROM bench_items WHERE id = :id"
  if [[ -z $ref_qps ]]; then echo "pgbench gave no result:" >&2; cat "$work/ref.out" >&2; ref_qps=0; fi
  ref_unit=TPS
}

reference_mysql() {
  MYSQL_PWD="$my_pass" perl "$root/bench/mysql-ref.pl" "$my_host" "$my_port" "$my_user" "$my_db" \
    "$duration" 32 "$rows" >"$work/ref.out" 2>&1 || true
  local line
  line=$(grep '^REF ' "$work/ref.out" || true)
  if [[ -z $line ]]; then echo "bench/mysql-ref.pl gave no result:" >&2; cat "$work/ref.out" >&2; line="REF 0 0 1"; fi
  read -r _ ref_qps _ ref_errors <<<"$line"
  ref_how="bench/mysql-ref.pl (Perl DBD::MariaDB, server-side prepared) 32 clients, ${duration}s:"
  ref_how+=" SELECT * FROM bench_items WHERE id = ?"
  ref_unit="queries/s"
}

say ""
say "quarrow benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, wrk ${duration}s per run, $rows rows"
say "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) (wrk shares the machine; other load skews every figure)"
for backend in "${backends[@]}"; do
  [[ -n $backend ]] || continue
  "seed_$backend"
  # Start-up time: the median of five starts (one sample is at the mercy of
  # the scheduler); the last start serves the load runs.
  listen_samples=() health_samples=()
  for i in 1 2 3 4 5; do
    start_server
    listen_samples+=("$startup_listen_ms") health_samples+=("$startup_health_ms")
    ((i == 5)) || stop_server
  done
  startup_listen_ms=$(median "${listen_samples[@]}")
  startup_health_ms=$(median "${health_samples[@]}")
  : >"$work/bad.txt"
  # Warm-up: fill the pool and the caches.
  BENCH_SCENARIO=select_pk BENCH_SCHEMA=$schema BENCH_AUTH=$auth BENCH_ROWS=$rows \
    wrk -t2 -c32 -d1s -s "$root/bench/bench.lua" "http://127.0.0.1:$port" >/dev/null 2>&1 || true

  declare -A rps=() p50=() p99=() errs=() cpu=()
  for s in "${scenarios[@]}"; do
    for c in 1 32; do
      run_wrk "$s" "$c"
      rps[$s,$c]=$r_rps p50[$s,$c]=$r_p50 p99[$s,$c]=$r_p99 errs[$s,$c]=$r_err cpu[$s,$c]=$r_cpu
    done
  done
  peak_kib=$(kib VmHWM)
  stop_server

  # The server alone, with quarrow stopped.
  ref_qps=""
  if [[ $backend != sqlite ]]; then "reference_$backend"; fi

  say ""
  say "== $backend ($schema.bench_items, $where)"
  table_head 'x floor' target
  for s in "${scenarios[@]}"; do
    for c in 1 32; do
      ratio=$(ratio_of "${rps[$s,$c]}" "${rps[health,$c]}")
      target=()
      if [[ $backend == sqlite && $c == 32 && -n ${ratio_target[$s]:-} ]]; then
        target+=(">= ${ratio_target[$s]} x floor: $(verdict "$ratio" ">=" "${ratio_target[$s]}")")
      fi
      if [[ $backend == sqlite && $c == 32 && -n ${p99_target[$s]:-} ]]; then
        target+=("p99 < $(ms "${p99_target[$s]}" | sed 's/\.00$//') ms: $(verdict "${p99[$s,$c]}" "<" "${p99_target[$s]}")")
      fi
      if [[ -n $ref_qps && $c == 32 && $s == select_pk ]]; then
        ref_ratio=$(ratio_of "${rps[$s,$c]}" "$ref_qps")
        target+=(">= $ref_target x reference ($ref_ratio): $(verdict "$ref_ratio" ">=" "$ref_target")")
      fi
      note=$(IFS=,; echo "${target[*]}" | sed 's/,/, /g')
      table_row "${label[$s]}" "$c" "${rps[$s,$c]}" "$ratio" "${p50[$s,$c]}" "${p99[$s,$c]}" "${errs[$s,$c]}" \
        "${cpu[$s,$c]}" "$(cpu_ratio_of "${cpu[$s,$c]}" "${cpu[health,$c]}")" "$note"
    done
  done
  say "$(printf '%-38s %10s   %s' 'start-up to "quarrow listening" (median)' "$startup_listen_ms ms" "target < 100 ms: $( [[ $startup_listen_ms == n/a ]] && echo n/a || verdict "$startup_listen_ms" "<" 100)")"
  say "$(printf '%-38s %10s   %s' 'start-up to first /health 200 (median)' "$startup_health_ms ms" "target < 100 ms: $(verdict "$startup_health_ms" "<" 100)")"
  say "$(printf '%-38s %10s   %s' 'idle RSS after start-up' "$(awk -v k="$idle_rss_kib" 'BEGIN { printf "%.1f MB", k / 1024 }')" "target < 16 MB: $(verdict "$idle_rss_kib" "<" 16384)")"
  say "$(printf '%-38s %10s   %s' 'peak RSS (VmHWM) over the run' "$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f MB", k / 1024 }')" "target < 40 MB: $(verdict "$peak_kib" "<" 40960)")"

  if [[ -n $ref_qps ]]; then
    say ""
    say "-- $backend reference, without quarrow: $ref_how"
    say "$(printf '%-38s %10.0f %s, %s failed' 'reference: pk select, 32 clients' "$ref_qps" "$ref_unit" "${ref_errors:-?}")"
    say "$(printf '%-38s %10.0f req/s = %s x reference, p99 %s ms   target >= %s x reference: %s' \
      "quarrow ${label[select_pk]} @32" "${rps[select_pk,32]}" "$ref_ratio" "$(ms "${p99[select_pk,32]}")" \
      "$ref_target" "$(verdict "$ref_ratio" ">=" "$ref_target")")"
    say "$(printf '%-38s %10.0f req/s, p50 %s ms, p99 %s ms (no target)' "quarrow ${label[insert]} @32" \
      "${rps[insert,32]}" "$(ms "${p50[insert,32]}")" "$(ms "${p99[insert,32]}")")"
  fi

  if [[ $backend == sqlite && -n $ram_dir ]]; then
    # The same insert against a database file on a real file system: with the
    # default synchronous=FULL every commit waits for the WAL's fsync.
    disk_db=$(disk_db_path)
    seed_sqlite_file "$disk_db"
    start_server
    for c in 1 32; do
      run_wrk insert "$c"
      disk_rps[$c]=$r_rps disk_p50[$c]=$r_p50 disk_p99[$c]=$r_p99 disk_err[$c]=$r_err disk_cpu[$c]=$r_cpu
    done
    stop_server
    say ""
    say "-- sqlite on-disk insert ($(fs_type "$(dirname "$disk_db")"): $disk_db, WAL, fsync on every commit)"
    table_head 'x floor' 'x tmpfs'
    for c in 1 32; do
      table_row "${label[insert]}" "$c" "${disk_rps[$c]}" "$(ratio_of "${disk_rps[$c]}" "${rps[health,$c]}")" \
        "${disk_p50[$c]}" "${disk_p99[$c]}" "${disk_err[$c]}" \
        "${disk_cpu[$c]}" "$(cpu_ratio_of "${disk_cpu[$c]}" "${cpu[health,$c]}")" \
        "$(ratio_of "${disk_rps[$c]}" "${rps[insert,$c]}")"
    done
  fi

  if [[ -s $work/bad.txt ]]; then
    say "responses that were not a successful result (first of each run):"
    while IFS= read -r l; do say "$l"; done <"$work/bad.txt"
  fi
  unset rps p50 p99 errs cpu
done
cp "$report" "$build/bench-report.txt"
echo ""
echo "(report saved to ${build#"$root"/}/bench-report.txt)"
