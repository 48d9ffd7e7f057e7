#!/usr/bin/env bash
# quarrow benchmark: builds a Release binary (when needed), seeds a table of
# 10,000 rows, starts quarrow on a free loopback port and drives it with wrk
# (bench/bench.lua) at 1 and 32 connections. Prints throughput (also as a ratio
# of the GET /health floor of the same run), p50/p99 latency, the server's idle
# and peak memory and its start-up time, beside the targets.
#
#   bench/run.sh [--postgres URL] [--mysql URL] [--duration SECONDS] [--no-sqlite]
#
# SQLite always runs (a fresh WAL database under the build directory) unless
# --no-sqlite is given; --postgres and --mysql add runs against those servers,
# where the tables bench_items and bench_log are dropped and re-created in the
# URL's database (PostgreSQL schema public). Needs wrk, curl and sqlite3
# (scripts/install-deps.sh --bench), plus psql / mysql for the server runs.
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_DURATION (default 5).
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
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
for tool in wrk curl sqlite3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool not found (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
[[ -z $pg_url ]] || command -v psql >/dev/null || { echo "bench/run.sh: psql not found" >&2; exit 1; }
[[ -z $my_url ]] || command -v mysql >/dev/null || { echo "bench/run.sh: mysql client not found" >&2; exit 1; }

echo "== building Release in ${build#"$root"/} (the first build takes a few minutes)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARROW_TESTS=OFF >/dev/null
ninja -C "$build" quarrow
binary="$build/quarrow"

work="$(mktemp -d /tmp/quarrow-bench.XXXXXX)"
server_pid="" stamp_pid=""
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then kill -INT "$server_pid"; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $stamp_pid ]]; then wait "$stamp_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

user=bench password="bench-$RANDOM-$RANDOM"
auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"

# ---------------------------------------------------------------------------
# Seeding: the same two tables on every backend.

seed_sqlite() { # -> sets url, schema
  local db="$build/bench-data/bench.db"
  mkdir -p "$(dirname "$db")"; rm -f "$db" "$db-wal" "$db-shm"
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
  url="$pg_url" schema=public
}

seed_mysql() {
  # mysql://user:password@host:port/database?options (no percent-escapes here)
  local re='^mysql://(([^:@/]*)(:([^@/]*))?@)?([^:/?]+)(:([0-9]+))?/([^?]+)'
  [[ $my_url =~ $re ]] || { echo "bench/run.sh: cannot read the MySQL URL" >&2; exit 2; }
  local u="${BASH_REMATCH[2]}" p="${BASH_REMATCH[4]}" h="${BASH_REMATCH[5]}" port="${BASH_REMATCH[7]:-3306}" db="${BASH_REMATCH[8]}"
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
  url="$my_url" schema="$db"
}

# ---------------------------------------------------------------------------
# The server.

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "bench/run.sh: no free port found" >&2; exit 1
}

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

run_wrk() { # scenario conns -> RESULT line fields in r_*
  local scenario=$1 conns=$2 threads=1
  ((conns > 1)) && threads=2
  BENCH_SCENARIO=$scenario BENCH_SCHEMA=$schema BENCH_AUTH=$auth BENCH_ROWS=$rows \
    wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s -s "$root/bench/bench.lua" \
    "http://127.0.0.1:$port" >"$work/wrk.out" 2>&1 || true
  local line
  line=$(grep '^RESULT ' "$work/wrk.out" || true)
  if [[ -z $line ]]; then
    echo "wrk gave no result for $scenario @$conns:" >&2; cat "$work/wrk.out" >&2
    r_rps=0 r_p50=0 r_p99=0 r_err=1 r_n=0; return
  fi
  read -r _ r_rps r_p50 r_p99 r_err r_n <<<"$line"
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
# Targets for SQLite at 32 connections, as a share of the /health floor.
declare -A ratio_target=([select_pk]=0.5 [select_page]=0.2 [insert]=0.2)

report="$work/report.txt"
: >"$report"
say() { printf '%s\n' "$*" | tee -a "$report"; }
verdict() { # value op limit -> "ok" / "MISS"
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = (op == ">=") ? (v >= l) : (v < l); print ok ? "ok" : "MISS" }'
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

  declare -A rps=() p50=() p99=() errs=()
  for s in "${scenarios[@]}"; do
    for c in 1 32; do
      run_wrk "$s" "$c"
      rps[$s,$c]=$r_rps p50[$s,$c]=$r_p50 p99[$s,$c]=$r_p99 errs[$s,$c]=$r_err
    done
  done
  peak_kib=$(kib VmHWM)
  stop_server

  say ""
  say "== $backend ($schema.bench_items)"
  say "$(printf '%-22s %5s %10s %8s %9s %9s %7s  %s' scenario conns 'req/s' 'x floor' 'p50 ms' 'p99 ms' errors target)"
  for s in "${scenarios[@]}"; do
    for c in 1 32; do
      floor=${rps[health,$c]}
      ratio=$(awk -v a="${rps[$s,$c]}" -v b="$floor" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
      target=""
      if [[ $backend == sqlite && $c == 32 && -n ${ratio_target[$s]:-} ]]; then
        target=">= ${ratio_target[$s]} floor: $(verdict "$ratio" ">=" "${ratio_target[$s]}")"
      fi
      if [[ $backend == sqlite && $c == 32 && $s == select_pk ]]; then
        target+=", p99 < 5 ms: $(verdict "${p99[$s,$c]}" "<" 5000)"
      fi
      say "$(printf '%-22s %5s %10.0f %8s %9.2f %9.2f %7s  %s' "${label[$s]}" "$c" "${rps[$s,$c]}" "$ratio" \
        "$(awk -v u="${p50[$s,$c]}" 'BEGIN { print u / 1000 }')" "$(awk -v u="${p99[$s,$c]}" 'BEGIN { print u / 1000 }')" \
        "${errs[$s,$c]}" "$target")"
    done
  done
  say "$(printf '%-38s %10s   %s' 'start-up to "quarrow listening" (median)' "$startup_listen_ms ms" "target < 100 ms: $( [[ $startup_listen_ms == n/a ]] && echo n/a || verdict "$startup_listen_ms" "<" 100)")"
  say "$(printf '%-38s %10s   %s' 'start-up to first /health 200 (median)' "$startup_health_ms ms" "target < 100 ms: $(verdict "$startup_health_ms" "<" 100)")"
  say "$(printf '%-38s %10s   %s' 'idle RSS after start-up' "$(awk -v k="$idle_rss_kib" 'BEGIN { printf "%.1f MB", k / 1024 }')" "target < 16 MB: $(verdict "$idle_rss_kib" "<" 16384)")"
  say "$(printf '%-38s %10s   %s' 'peak RSS (VmHWM) over the run' "$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f MB", k / 1024 }')" "target < 64 MB: $(verdict "$peak_kib" "<" 65536)")"
  if [[ -s $work/bad.txt ]]; then
    say "responses that were not a successful result (first of each run):"
    while IFS= read -r l; do say "$l"; done <"$work/bad.txt"
  fi
  unset rps p50 p99 errs
done
cp "$report" "$build/bench-report.txt"
echo ""
echo "(report saved to ${build#"$root"/}/bench-report.txt)"
