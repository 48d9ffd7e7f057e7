#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang 14 in build-fuzz and
# runs each for SECONDS (default 600) on a copy of its seed corpus, one after
# the other. Prints executions, corpus size and findings per harness; exits
# non-zero when any harness found a crash, a sanitizer report or a broken
# property. Reproducers are kept in $QUARROW_FUZZ_OUT (default
# build-fuzz/findings); run one again with: build-fuzz/tests/fuzz/NAME_fuzz FILE
#
#   scripts/fuzz.sh                 every harness, 10 minutes each
#   scripts/fuzz.sh 20              every harness, 20 seconds each
#   scripts/fuzz.sh 600 json auth   two of them
#
# Names: json auth dotenv log_filter db_url builders
# With QUARROW_FUZZ_REPORT=FILE, one tab-separated line per harness
# (fuzzer, seconds, executions, corpus, findings) is appended to FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

all=(json document auth dotenv log_filter db_url builders)
seconds=${1:-600}
[[ $# -gt 0 ]] && shift
names=("$@")
[[ ${#names[@]} -eq 0 ]] && names=("${all[@]}")

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}
cxx=${QUARROW_FUZZ_CXX:-clang++-14}
cc=${QUARROW_FUZZ_CC:-clang-14}
if [[ ! -f build-fuzz/build.ninja ]]; then
  CC=$cc CXX=$cxx cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARROW_FUZZ=ON -DQUARROW_TESTS=OFF >/dev/null
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzz"); done
# ninja writes compiler errors to standard output: show them when the build fails.
build_log=$(mktemp /tmp/quarrow-fuzz-build.XXXXXX)
if ! nice ninja -C build-fuzz -j "${QUARROW_FUZZ_JOBS:-2}" "${targets[@]}" >"$build_log" 2>&1; then
  grep -v '^\[[0-9]*/[0-9]*\] ' "$build_log" | tail -60 >&2
  echo "fuzz: the harnesses did not build (clang 14)" >&2
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

out=${QUARROW_FUZZ_OUT:-$root/build-fuzz/findings}
mkdir -p "$out"
status=0
printf '%-12s %8s %12s %8s %s\n' fuzzer seconds executions corpus findings
for n in "${names[@]}"; do
  work=$(mktemp -d "/tmp/quarrow-fuzz-$n.XXXXXX")
  mkdir -p "$work/corpus"
  cp tests/fuzz/corpus/"$n"/* "$work/corpus/" 2>/dev/null || true
  dict=()
  [[ -f tests/fuzz/$n.dict ]] && dict=(-dict="$root/tests/fuzz/$n.dict")
  set +e
  (cd "$work" && nice "$root/build-fuzz/tests/fuzz/${n}_fuzz" "${dict[@]}" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/$n-" \
    corpus >"$work/log" 2>&1)
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo 0)
  size=$(find "$work/corpus" -type f | wc -l)
  findings=$(grep -c '^artifact_prefix=\|Test unit written to' "$work/log" || true)
  if [[ $rc -ne 0 ]]; then
    status=1
    [[ $findings -eq 0 ]] && findings=1
    echo "---- $n: exit $rc, last lines of its log ($work/log):" >&2
    grep -m1 -A3 'PROPERTY BROKEN\|ERROR: \|runtime error' "$work/log" >&2 || tail -20 "$work/log" >&2
    printf '%-12s %8s %12s %8s %s\n' "$n" "$seconds" "${execs:-?}" "$size" "$findings (see $out)"
  else
    printf '%-12s %8s %12s %8s %s\n' "$n" "$seconds" "${execs:-?}" "$size" 0
    rm -rf "$work"
  fi
  if [[ -n ${QUARROW_FUZZ_REPORT:-} ]]; then
    printf '%s\t%s\t%s\t%s\t%s\n' "$n" "$seconds" "${execs:-0}" "$size" "$findings" >>"$QUARROW_FUZZ_REPORT"
  fi
done
exit $status
