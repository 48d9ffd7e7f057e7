#!/usr/bin/env bash
# CPU time of a process from /proc/<pid>/stat, for bench/run.sh (sourced).
#
#   stat_cpu_ticks "$(</proc/$pid/stat)"   -> user + system time in clock ticks
#   cpu_ticks PID                          -> the same for a running process
#   cpu_us_per_request TICKS REQUESTS      -> microseconds per request, or n/a
#
# The counts cover every thread of the process, finished threads included.
# Run directly (bash bench/cpu-time.sh), it checks the parsing on sample lines.

clk_tck=$(getconf CLK_TCK)

# Fields 14 (utime) and 15 (stime) of a stat line. The second field is the
# command name in parentheses, which may itself hold spaces and ')': the
# fields are counted from the last ") " on.
stat_cpu_ticks() {
  local rest=${1##*") "}
  local -a f
  read -r -a f <<<"$rest"
  # f[0] is field 3 (the state), so utime and stime are f[11] and f[12].
  [[ ${f[11]:-} =~ ^[0-9]+$ && ${f[12]:-} =~ ^[0-9]+$ ]] || return 1
  echo $((f[11] + f[12]))
}

cpu_ticks() {
  local line
  IFS= read -r line <"/proc/$1/stat" || return 1
  stat_cpu_ticks "$line"
}

cpu_us_per_request() {
  awk -v t="$1" -v n="$2" -v hz="$clk_tck" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u
  failed=0
  check() { # expected line
    local got
    got=$(stat_cpu_ticks "$2") || got=error
    if [[ $got != "$1" ]]; then
      echo "FAIL: expected $1, got $got for: $2"
      failed=1
    fi
  }
  tail='S 1 4242 4242 0 -1 4194560 8123 0 3 0 4711 42 7 9 20 0 12 0 99 1 1 18446744073709551615'
  check 4753 "4242 (quarrow) $tail"
  # A name with spaces and parentheses must not shift the fields.
  check 4753 "4242 (a) b (c) d) $tail"
  check 4753 "4242 () $tail"
  # The children's times (fields 16 and 17) are not the process's own.
  check 13 "7 (x) R 1 7 7 0 -1 0 0 0 0 0 6 7 1000 2000 20 0 1 0 5 1 1"
  check error "4242 (quarrow) S 1 4242"
  check error "not a stat line"
  # This shell's own line parses, and the figure never runs backwards.
  a=$(cpu_ticks $$) && b=$(cpu_ticks $$) && ((b >= a)) || { echo "FAIL: /proc/$$/stat"; failed=1; }
  [[ $(cpu_us_per_request 250 5000) == 500.0 || $clk_tck != 100 ]] || { echo "FAIL: per request"; failed=1; }
  [[ $(cpu_us_per_request 3 0) == n/a ]] || { echo "FAIL: no requests"; failed=1; }
  ((failed == 0)) && echo "bench/cpu-time.sh: all checks passed"
  exit "$failed"
fi
