#!/usr/bin/env bash
# quarrow memory measurement for large answers: builds a Release binary (when
# needed), seeds a SQLite table of 1,000 rows of wide text (bench_wide, on a
# tmpfs when there is one), starts quarrow on a free loopback port and
#   1. fires 10 concurrent db_select calls of all 1,000 rows, each client
#      reading its whole answer, and reports the peak RSS (VmHWM, reset before
#      the burst) above the idle RSS, per request, and the RSS 3 s after;
#   2. lets 20 clients send the same call and close without reading, and
#      reports the RSS 3 s after they left;
#   3. measures the 1,000-row answer at one connection (req/s, wrk).
#
#   bench/memory.sh [--row-bytes N] [--duration SECONDS]
#
# --row-bytes is the text per row (default 10,000 characters: the answer
# carries every value twice, as text and as structured content, so about
# 20 KB per row and 20 MB per answer). Needs wrk, curl and sqlite3.
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_DURATION (default 5),
# BENCH_BINARY (a quarrow binary to measure instead of building one).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
duration="${BENCH_DURATION:-5}"
row_bytes=10000
rows=1000
burst=10
leavers=20

while (($#)); do
  case "$1" in
    --row-bytes) row_bytes="${2:?--row-bytes needs a number}"; shift 2 ;;
    --duration) duration="${2:?--duration needs seconds}"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "bench/memory.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
for tool in wrk curl sqlite3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench/memory.sh: $tool not found (scripts/install-deps.sh --bench)" >&2; exit 1; }
done

if [[ -n ${BENCH_BINARY:-} ]]; then
  binary=$BENCH_BINARY
else
  echo "== building Release in ${build#"$root"/}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARROW_TESTS=OFF >/dev/null
  ninja -C "$build" quarrow >/dev/null
  binary="$build/quarrow"
fi

work="$(mktemp -d /tmp/quarrow-memory.XXXXXX)"
data_dir="$work"
for d in /dev/shm /run/shm; do
  if [[ -d $d && -w $d && $(stat -f -c %T "$d" 2>/dev/null) == tmpfs ]]; then
    data_dir="$(mktemp -d "$d/quarrow-memory.XXXXXX")"; break
  fi
done
server_pid=""
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then kill -INT "$server_pid"; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [[ $data_dir != "$work" ]]; then rm -rf "$data_dir"; fi
}
trap cleanup EXIT

db="$data_dir/wide.db"
sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE bench_wide (id INTEGER PRIMARY KEY, body TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO bench_wide SELECT i, substr(lower(hex(randomblob(($row_bytes + 1) / 2))), 1, $row_bytes) FROM n;
SQL

user=bench password="bench-$RANDOM-$RANDOM"
auth="Basic $(printf '%s:%s' "$user" "$password" | base64 -w0)"
body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"db_select","arguments":{"schema":"main","table":"bench_wide","limit":'$rows'}}}'

source "$root/bench/free-port.sh"
port=$(free_port)
(cd "$work" && exec env -i PATH="$PATH" DATABASE_URL="sqlite://$db" HOST=127.0.0.1 PORT="$port" LOG_LEVEL=warn \
  NO_COLOR=1 BASIC_AUTH_USERNAME="$user" BASIC_AUTH_PASSWORD="$password" "$binary") >"$work/stdout.log" 2>"$work/stderr.log" &
server_pid=$!
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { echo "quarrow exited:" >&2; cat "$work/stderr.log" >&2; exit 1; }
  sleep 0.05
done

kib() { awk -v k="$1" '$1 == k ":" { print $2 }' "/proc/$server_pid/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }
reset_peak() { echo 5 >"/proc/$server_pid/clear_refs"; }
call() { curl -s -o "$1" -w '%{http_code}' -H 'Content-Type: application/json' -H "Authorization: $auth" \
  --data-binary "$body" "http://127.0.0.1:$port/mcp"; }

# One call first: the answer's size, and a check that it is a whole result.
status=$(call "$work/answer.json")
answer_bytes=$(stat -c %s "$work/answer.json")
if [[ $status != 200 ]] || ! grep -q '"isError":false' "$work/answer.json"; then
  echo "the 1,000-row select failed ($status): $(head -c 300 "$work/answer.json")" >&2; exit 1
fi
sleep 3
idle_kib=$(kib VmRSS)

# 1. A burst of concurrent readers.
reset_peak
pids=()
for i in $(seq "$burst"); do
  call "$work/burst-$i.json" >"$work/burst-$i.status" & pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
for i in $(seq "$burst"); do
  [[ $(cat "$work/burst-$i.status") == 200 ]] && cmp -s "$work/burst-$i.json" "$work/answer.json" || failed=$((failed + 1))
done
peak_kib=$(kib VmHWM)
sleep 3
after_burst_kib=$(kib VmRSS)

# 2. Clients that send the call and close without reading the answer.
reset_peak
request=$(printf 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: %s\r\nContent-Length: %d\r\n\r\n%s' \
  "$auth" "${#body}" "$body")
pids=()
for _ in $(seq "$leavers"); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf '%s' "$request" >&3 && exec 3<&-) & pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
# quarrow builds the answers after the clients have gone: wait until it has
# closed their connections
for _ in $(seq 600); do
  [[ -z $(ss -Htn state established state close-wait "( sport = :$port )" 2>/dev/null) ]] && break
  sleep 0.1
done
leaver_peak_kib=$(kib VmHWM)
sleep 3
after_leavers_kib=$(kib VmRSS)

# 3. The large answer at one connection.
printf '%s' "$body" >"$work/body.json"
cat >"$work/wide.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = os.getenv("BENCH_AUTH")
local f = io.open(os.getenv("BENCH_BODY_FILE")); wrk.body = f:read("*a"); f:close()
done = function(summary, latency, requests)
  local errs = summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.2f %d %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50), errs))
end
LUA
BENCH_AUTH=$auth BENCH_BODY_FILE="$work/body.json" wrk -t1 -c1 -d"${duration}s" --timeout 30s \
  -s "$work/wide.lua" "http://127.0.0.1:$port/mcp" >"$work/wrk.out" 2>&1 || true
read -r _ c1_rps c1_p50 c1_err <<<"$(grep '^RESULT ' "$work/wrk.out" || echo "RESULT 0 0 1")"
final_peak_kib=$(kib VmHWM)

kill -INT "$server_pid"; wait "$server_pid" || true; server_pid=""

per_request=$(awk -v p="$peak_kib" -v i="$idle_kib" -v n="$burst" 'BEGIN { printf "%.1f MB", (p - i) / n / 1024 }')
echo ""
echo "quarrow memory: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $rows rows of $row_bytes characters"
echo "answer of the $rows-row db_select: $answer_bytes bytes ($(mb $((answer_bytes / 1024))))"
printf '%-48s %10s\n' "idle RSS (after one call, 3 s)" "$(mb "$idle_kib")"
printf '%-48s %10s   %s\n' "peak RSS, $burst concurrent readers" "$(mb "$peak_kib")" "$failed failed or different"
printf '%-48s %10s   %s\n' "  above idle, per request" "$per_request" "($(awk -v a="$answer_bytes" -v p="$peak_kib" -v i="$idle_kib" -v n="$burst" 'BEGIN { printf "%.2f", (p - i) * 1024 / n / a }') x the answer)"
printf '%-48s %10s\n' "RSS 3 s after the burst" "$(mb "$after_burst_kib")"
printf '%-48s %10s\n' "peak RSS, $leavers clients closing without reading" "$(mb "$leaver_peak_kib")"
printf '%-48s %10s\n' "RSS 3 s after they left" "$(mb "$after_leavers_kib")"
printf '%-48s %10s   %s\n' "the $rows-row answer at 1 connection" "$c1_rps req/s" "p50 $(awk -v u="$c1_p50" 'BEGIN { printf "%.1f", u / 1000 }') ms, $c1_err errors, ${duration}s"
printf '%-48s %10s\n' "peak RSS over everything (VmHWM since the last reset)" "$(mb "$final_peak_kib")"
